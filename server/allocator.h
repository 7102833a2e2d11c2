// The allocator settings of the service's process: set by kdx-dataservice at start, and by
// the benchmarks that run the service's core in a process of its own, never by a test or
// host that runs a service inside its own process.
#ifndef KDX_SERVER_ALLOCATOR_H_
#define KDX_SERVER_ALLOCATOR_H_

namespace kdx::server {

// Blob pieces and chunks pass through several buffers of about 1 MiB per call (the piece,
// the answer message, the sealed body). glibc's defaults give such buffers back to the
// system when they are freed (a mapping of their own, or a trimmed heap top), so every
// call faulted them in again, zero-filled, and most of a blob piece's time went there.
// Keeps blocks under 32 MiB on the heap and up to 64 MiB of freed memory at the top of each
// heap, so calls reuse warm memory. Does nothing when the operator tunes the allocator
// (GLIBC_TUNABLES is set).
void TuneAllocator();

}  // namespace kdx::server

#endif  // KDX_SERVER_ALLOCATOR_H_
