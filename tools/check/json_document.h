// tools/check/json_document.h: what the JSON documents of the checker and the salvage share.
// Both begin with the member "schema", kJsonSchema, and call the same things by the same names:
// "file" for a file's name, "kind" and "description" for what it is, "status" for the exit
// status, "error" with "message", "code" and "file" for what stopped the program.
// The documents are valid UTF-8 whatever the files are called: a name that is valid UTF-8 stands
// as it is; one that is not stands with U+FFFD for each byte that is not, and its exact bytes
// follow in a member of its own, KEY_hex (two lower-case hex digits a byte), from which it is
// restored.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qv::check {

// The version of both documents: a new version renames or removes members, or changes what they
// mean; members may be added within a version.
inline constexpr int kJsonSchema = 1;

// Sets member `key` of `object` to `name`, and `key`_hex when the name is not valid UTF-8.
void put_name(nlohmann::ordered_json& object, const std::string& key, const std::string& name);

}  // namespace qv::check
