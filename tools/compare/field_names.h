// tools/compare/field_names.h: the name of the field that holds a given byte of a file header, of
// a node header or of a record mark. The names are learnt from the formats' own setters and
// encoders (files/file_header.h, btree/node_buffer.h, files/record_mark.h): each field is set to
// all ones in an image of zeros, and the bytes that change are that field's. No offset is written
// down here.
#pragma once

namespace qv::compare {

// REQUIRES: 0 <= offset < kFileHeaderSize.
const char* file_header_field(int offset);
// REQUIRES: 0 <= offset < kNodeHeaderSize.
const char* node_header_field(int offset);
// REQUIRES: 0 <= offset < kRecordMarkSize.
const char* record_mark_field(int offset);

}  // namespace qv::compare
