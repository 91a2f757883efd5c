// The Markdown export of one stored meeting into the user's download folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velm/velm-store/detail.h"
#include "velm/velm-store/segment.h"

namespace velm::commands {

// The document: title, facts, recap and the final lines with time and speaker.
std::string render_meeting_markdown(const store::MeetingDetail& detail, const std::vector<store::Segment>& segments);

// A file-name stem from the title: no characters a file name cannot hold,
// white space collapsed, no leading or trailing dots, at most 120
// characters; "meeting" when nothing is left.
std::string export_file_stem(std::string_view title);

// The desktop's download folder: XDG_DOWNLOAD_DIR of the user-dirs file,
// else $HOME/Downloads; none without a home folder.
std::optional<std::filesystem::path> download_folder();

// Writes `text` to "<stem>.md" in `folder` (created when missing), or to
// "<stem> (n).md" for the first free n from 2 to 999; never replaces a file.
// A failed write removes the file it created. The error is a display text.
std::expected<std::filesystem::path, std::string> write_export_file(const std::filesystem::path& folder,
                                                                   std::string_view stem, std::string_view text);

}  // namespace velm::commands
