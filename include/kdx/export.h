// Symbol export for libkdxserviceif. The library is built with hidden visibility;
// only declarations tagged KDX_EXPORT leave the shared object.
#ifndef KDX_EXPORT_H_
#define KDX_EXPORT_H_

#if defined(__GNUC__)
#define KDX_EXPORT __attribute__((visibility("default")))
#else
#define KDX_EXPORT
#endif

#endif  // KDX_EXPORT_H_
