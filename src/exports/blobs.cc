// Large fields to and from local files, and a large field written from a string:
// ReadTextBlobToFile, ReadBinaryBlobToFile, WriteTextBlob, WriteTextBlobFromFile,
// WriteBinaryBlobFromFile.
//
// Each runs the not-connected check first ("You have not connected to the database"; no
// file is created or opened then). The text and binary variants of a file export run the
// same routine and so send the same requests and write or read the same bytes. Failures
// are described in client/blob_routines.h; nothing here catches or rewords an exception.
#include <string>

#include "client/blob_routines.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {

// The connected check sits in the argument list: RequireModule(*this) has to return before
// ReadBlobToFile can start, so an exception from it leaves file_name untouched. Keep that order if
// the call is ever split into steps.
bool Session::ReadTextBlobToFile(const std::string& data_name, const std::string& table_name,
                                 const std::string& ref_field, const std::string& ref_value,
                                 const std::string& content_field, const std::string& file_name) {
  return client::ReadBlobToFile(exports::RequireModule(*this), data_name, table_name, ref_field,
                                ref_value, content_field, file_name);
}

// Makes the same call as ReadTextBlobToFile, so a change to one export has to be repeated in the
// other or their files will start to differ. No character conversion or line-end handling is added
// at this level.
bool Session::ReadBinaryBlobToFile(const std::string& data_name, const std::string& table_name,
                                   const std::string& ref_field, const std::string& ref_value,
                                   const std::string& content_field, const std::string& file_name) {
  return client::ReadBlobToFile(exports::RequireModule(*this), data_name, table_name, ref_field,
                                ref_value, content_field, file_name);
}

// The last argument here is the content itself, not a path. WriteTextBlobFromFile has the same
// parameter types in the same order, so the compiler accepts one called in place of the other, and
// a path would then be passed on as the field's content.
bool Session::WriteTextBlob(const std::string& data_name, const std::string& table_name,
                            const std::string& field_name1, const std::string& value1,
                            const std::string& field_name2, const std::string& content) {
  return client::WriteTextBlob(exports::RequireModule(*this), data_name, table_name, field_name1,
                               value1, field_name2, content);
}

// Shares WriteBlobFromFile with the binary variant and does not go through WriteTextBlob; a change
// made to the string path alone therefore does not reach text that comes from a file.
bool Session::WriteTextBlobFromFile(const std::string& data_name, const std::string& table_name,
                                    const std::string& field_name1, const std::string& value1,
                                    const std::string& field_name2, const std::string& file_name) {
  return client::WriteBlobFromFile(exports::RequireModule(*this), data_name, table_name,
                                   field_name1, value1, field_name2, file_name);
}

// All six parameters are strings passed on by position, so two swapped names still compile. Check
// the order against WriteBlobFromFile whenever either signature changes.
bool Session::WriteBinaryBlobFromFile(const std::string& data_name, const std::string& table_name,
                                      const std::string& field_name1, const std::string& value1,
                                      const std::string& field_name2,
                                      const std::string& file_name) {
  return client::WriteBlobFromFile(exports::RequireModule(*this), data_name, table_name,
                                   field_name1, value1, field_name2, file_name);
}

// The library-wide session.

bool ReadTextBlobToFile(const std::string& data_name, const std::string& table_name,
                        const std::string& ref_field, const std::string& ref_value,
                        const std::string& content_field, const std::string& file_name) {
  // Forwards to the member of the same name on the one session the free functions share, so the
  // connected check and any exception are those of that session, not of a Session the caller
  // holds.
  return exports::LibrarySession().ReadTextBlobToFile(data_name, table_name, ref_field, ref_value,
                                                      content_field, file_name);
}

bool ReadBinaryBlobToFile(const std::string& data_name, const std::string& table_name,
                          const std::string& ref_field, const std::string& ref_value,
                          const std::string& content_field, const std::string& file_name) {
  // The variant is chosen by member name alone, as the text and binary members have identical
  // signatures.
  return exports::LibrarySession().ReadBinaryBlobToFile(data_name, table_name, ref_field, ref_value,
                                                        content_field, file_name);
}

bool WriteTextBlob(const std::string& data_name, const std::string& table_name,
                   const std::string& field_name1, const std::string& value1,
                   const std::string& field_name2, const std::string& content) {
  // The content string is passed by reference down to the client routine's call; no copy of a
  // large text is made at this level.
  return exports::LibrarySession().WriteTextBlob(data_name, table_name, field_name1, value1,
                                                 field_name2, content);
}

bool WriteTextBlobFromFile(const std::string& data_name, const std::string& table_name,
                           const std::string& field_name1, const std::string& value1,
                           const std::string& field_name2, const std::string& file_name) {
  return exports::LibrarySession().WriteTextBlobFromFile(data_name, table_name, field_name1, value1,
                                                         field_name2, file_name);
}

bool WriteBinaryBlobFromFile(const std::string& data_name, const std::string& table_name,
                             const std::string& field_name1, const std::string& value1,
                             const std::string& field_name2, const std::string& file_name) {
  // The bool is the member's own result, unchanged, and exceptions pass straight through to the
  // C++ caller. Turning them into status codes happens only in the C entry points.
  return exports::LibrarySession().WriteBinaryBlobFromFile(data_name, table_name, field_name1,
                                                           value1, field_name2, file_name);
}

}  // namespace kdx
