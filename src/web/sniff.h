#pragma once

#include <string>
#include <string_view>

namespace orvidel::web {

// The media type of a body by its first bytes, for answers that name none: HTML, the common image forms,
// plain text (UTF-8 without control bytes other than white space), else "application/octet-stream".
std::string DetectContentType(std::string_view data);

// The media type of a file by its extension ("" when unknown): the console's static files.
std::string TypeByExtension(std::string_view name);

}  // namespace orvidel::web
