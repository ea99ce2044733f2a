#pragma once
// Whether a picture or clip is whole by its own structure, for files that arrive over time: a
// writer that closes the file between chunks (some network shares and download tools do) leaves
// a file that looks finished by its close and its still size and time, yet holds only a part.
// Where the format says where it ends, that is checked: a JPEG's end marker after its frame, a
// PNG's `IEND` chunk, an MP4 or MOV's `moov` with every sample of its tracks inside the file, a
// Matroska or WebM segment and clusters whose sizes lie inside the file. Formats that say no such
// thing, and sizes left open ("unknown" in Matroska), count as whole. Reads the file's structure
// only (a few hundred bytes for a picture's headers, the boxes of a clip), never its whole content
// for a clip. No state; any thread may call it.

#include <string>

namespace mirrowdale::services {

enum class Wholeness {
    Whole,       // ends where its format says, or says nothing of where it ends
    Incomplete,  // a part is missing: the rest may still be on its way
    Unreadable,  // the file could not be read
};

Wholeness media_wholeness(const std::string& path);

}  // namespace mirrowdale::services
