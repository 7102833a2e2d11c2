// The chunked large-field transfers of a client module: ReadBlobToFile copies one field of
// one row into a local file piece by piece, WriteBlobFromFile uploads a local file into one
// field chunk by chunk. Both run on the calling thread, block until done, and use the
// module (its service link and single message) exclusively for their duration.
//
// Local files are held with an exclusive advisory lock (flock) for the whole transfer: a
// second transfer of this library on the same file, in this process or another, fails to
// open it until the first has closed it. Programs that do not take the lock are not kept
// out.
#ifndef KDX_CLIENT_BLOB_ROUTINES_H_
#define KDX_CLIENT_BLOB_ROUTINES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "client/fClientDataModule.h"

namespace kdx::client {

// Piece and chunk sizes, fixed by the service contract.
inline constexpr int32_t kBlobPieceSize = 1048576;    // ReadLargeTextField
inline constexpr int32_t kBlobFirstChunkSize = 7999;  // SaveLargeBlobFieldStart
inline constexpr int32_t kBlobChunkSize = 1048576;    // SaveLargeBlobFieldAddChunk
inline constexpr std::chrono::milliseconds kBlobPiecePause{10};
inline constexpr std::chrono::milliseconds kBlobChunkPause{15};

// The wait between remote calls of a transfer. Null: sleep the calling thread. Tests put
// a recorder in its place to check where the pauses fall.
using BlobPause = std::function<void(std::chrono::milliseconds)>;

// Copies the field `content_field` of the row of `table_name` (database `data_name`)
// whose `ref_field` equals `ref_value` into the file `file_name`.
//
// The value is written into a new temporary file in the target's folder (exclusively
// locked, as is an existing target for the whole transfer) and renamed over the target
// only once every piece has arrived: on every failure the temporary file is removed and
// the target keeps its bytes, or stays absent. The file is prepared before any remote
// call; then GetBlobLength gives L, and pieces of 1,048,576 units are asked for with
// ReadLargeTextField at positions 0, 1,048,576, ... while they lie below L / 2 (signed
// division truncating toward zero), the last piece asking for the remainder. The plan is fixed
// before the first piece: every reply is appended whole, whatever its size, and the next position
// moves on by 1,048,576 regardless. `pause` runs 10 ms after every piece. The reference value is
// sent as a Variant holding the string.
//
// Returns true once every piece is in the file. Failures raise, naming the target file:
//   - kdx::FileException "Cannot create file "<full path>". <reason>" when the file cannot
//     be created or another transfer holds it (no remote call is made);
//   - kdx::FileException "Cannot write file "<full path>". <reason>" when a piece cannot
//     be written or the finished file cannot take the target's place;
//   - kdx::Exception "The service returned no data for the piece at position <p> of the
//     field." when ReadLargeTextField answers with a null stream;
//   - the ensure-service step's connection failure, and transport or service exceptions,
//     unchanged.
bool ReadBlobToFile(TClientDataModule& module, const std::string& data_name,
                    const std::string& table_name, const std::string& ref_field,
                    const std::string& ref_value, const std::string& content_field,
                    const std::string& file_name, const BlobPause& pause = {});

// Uploads the content of the file `file_name` into the field `field_name2` of the row of
// `table_name` (database `data_name`) whose `field_name1` equals `value1`.
//
// The file is opened and locked before any remote call. Its first 7,999 bytes go with
// SaveLargeBlobFieldStart, whose array's element 0 is the start status; a negative start
// status ends the upload. Otherwise the rest follows in chunks of 1,048,576 bytes with
// SaveLargeBlobFieldAddChunk (offset = bytes sent before the chunk, the start array sent
// back unchanged), each chunk's result becoming the status; a status of exactly -1 ends
// the upload. When the last chunk sent was a full one (a file of 7,999 + k * 1,048,576
// bytes), one more chunk of zero bytes at offset = file size ends the upload: the service
// stores an upload only when a short chunk arrives, so that an interrupted upload never
// replaces the value. `pause` runs 15 ms after every chunk call, none after the start
// call. Bytes travel unconverted. At most one chunk is held in memory.
//
// Returns false for an empty file (no remote call), else whether the last status is 0 or
// more. Failures raise; the file is closed and the array released on every way out:
//   - kdx::FileException "Cannot open file "<full path>". <reason>" when the file is
//     missing, is a directory or another transfer holds it (no remote call is made);
//   - kdx::FileException "Cannot read file "<full path>". <reason>" when reading fails
//     midway: the upload stops there and is never reported as complete;
//   - kdx::Exception "File "<full path>" is too large to upload: the service accepts at most
//     2147483647 bytes." before any remote call, for files whose offsets would not fit the
//     contract's Integer;
//   - kdx::Exception "The service returned no upload handle (null array) from
//     SaveLargeBlobFieldStart." for a null start result, and "Array index out of bounds
//     (0)." for an empty one;
//   - the ensure-service step's connection failure, and transport or service exceptions,
//     unchanged.
bool WriteBlobFromFile(TClientDataModule& module, const std::string& data_name,
                       const std::string& table_name, const std::string& field_name1,
                       const std::string& value1, const std::string& field_name2,
                       const std::string& file_name, const BlobPause& pause = {});

// Sends `content` whole with SaveTextField; true once the service has answered, whatever
// Integer it returned. Failures raise unchanged.
bool WriteTextBlob(TClientDataModule& module, const std::string& data_name,
                   const std::string& table_name, const std::string& field_name1,
                   const std::string& value1, const std::string& field_name2,
                   const std::string& content);

}  // namespace kdx::client

#endif  // KDX_CLIENT_BLOB_ROUTINES_H_
