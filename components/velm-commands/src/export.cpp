/*
 * Renders a stored meeting as Markdown, derives a file name from its title and writes the file
 * without replacing another. The steps are independent functions: text from
 * render_meeting_markdown, stem from export_file_stem, folder from download_folder, all of which
 * write_export_file takes as plain arguments. Only the last one changes the disk.
 */
#include "export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "velm/shared-types/language.h"
#include "velm/shared-types/text.h"

namespace velm::commands {

namespace {

constexpr std::size_t kStemChars = 120;
// Bounds the search for a free name, so a crowded folder ends in an error.
constexpr int kLastNumber = 999;

// Padded in place, not "0" + text: GCC 12 reports that form as an overlapping copy.
std::string two_digits(std::uint64_t n) {
  // Pads but never cuts: 7 gives "07", 125 stays "125".
  std::string text = std::to_string(n);
  if (text.size() < 2) text.insert(text.begin(), '0');
  return text;
}

// The user's own side wins over any speaker data. Otherwise the label is preferred, then the
// speaker's id, then a general word for the other side.
std::string speaker_name(const store::Segment& s) {
  if (s.stream == StreamSide::me) return "我";
  if (s.speaker) return s.speaker->label.value_or(s.speaker->id);
  return "对方";
}

void render_recap(std::string& out, const store::MeetingRecap& recap) {
  out += "## 摘要\n\n";
  for (const std::string& bullet : recap.bullets) out += "- " + bullet + "\n";
  if (!recap.action_items.empty()) {
    out += "\n## 待办\n\n";
    // Owner and due date are optional, so a full line reads "- [x] **owner**：text（due）" and a bare
    // one "- [ ] text".
    for (const store::ActionItem& item : recap.action_items) {
      out += item.done ? "- [x] " : "- [ ] ";
      if (item.owner) out += "**" + *item.owner + "**：";
      out += item.text;
      if (item.due) out += "（" + *item.due + "）";
      out += '\n';
    }
  }
  out += '\n';
}

// A character a file name cannot hold, or a control character: one space.
bool unsafe_in_name(char32_t c) {
  // Tests whole code points, not bytes: 0x80 to 0x9F also occur as later bytes of ordinary UTF-8
  // characters.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

// Decodes one UTF-8 sequence at `i` (the readers let only valid UTF-8 in).
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  // The lead byte gives the length, cut to what is left so no read passes the end. For E6 88 91
  // the length is 3, the mask 0x0F leaves 6, and two shifts by six bits give U+6211.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  len = std::min(len, s.size() - i);
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  i += len;
  return c;
}

std::string_view trim_dots_and_spaces(std::string_view s, bool front) {
  const auto trimmed = [](char c) { return c == '.' || c == ' '; };
  while (!s.empty() && trimmed(front ? s.front() : s.back())) {
    if (front) {
      s.remove_prefix(1);
    } else {
      s.remove_suffix(1);
    }
  }
  return s;
}

// Opens `path` only when no file has that name.
std::expected<int, int> create_new(const std::filesystem::path& path) {
  // O_EXCL makes the check and the creation one step, so a file appearing in between is not
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

bool write_all(int fd, std::string_view text) {
  // write may take only part of the text, so the rest is offered again; an interrupted call is
  // simply repeated.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// XDG_DOWNLOAD_DIR="$HOME/..." from the user-dirs file, with $HOME expanded.
std::optional<std::filesystem::path> xdg_download_dir(const std::filesystem::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path dirs =
      (config && *config ? std::filesystem::path(config) : home / ".config") / "user-dirs.dirs";
  std::ifstream in(dirs);
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with('"')) continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // relative_path drops the leading slash, since joining an absolute path would discard home:
    // "$HOME/Files" leaves "/Files", which becomes home/Files.
    if (value.starts_with("$HOME")) return home / std::filesystem::path(value.substr(5)).relative_path();
    if (value.starts_with('/')) return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::string render_meeting_markdown(const store::MeetingDetail& detail, const std::vector<store::Segment>& segments) {
  const store::MeetingSummary& m = detail.summary;
  std::string out = "# " + m.title + "\n\n";
  out += "- " + m.app_name + " · " + std::to_string(m.duration_ms / 60000) + " 分钟 · ";
  out += std::string(language_code(m.languages.mine)) + " ⇄ " + std::string(language_code(m.languages.theirs)) + "\n\n";
  if (detail.recap) render_recap(out, *detail.recap);
  out += "## 完整记录\n\n";
  for (const store::Segment& s : segments) {
    // Lines that are not final yet are left out of the export.
    if (s.stability != Stability::final) continue;
    // Minutes are not folded into hours: 3725000 ms gives "62:05". The two spaces before a newline
    // are a Markdown line break, keeping speaker, source and translation on separate lines.
    out += "**" + two_digits(s.start_ms / 60000) + ":" + two_digits(s.start_ms / 1000 % 60) + " " + speaker_name(s) +
           "**  \n";
    out += s.source_text + "  \n";
    out += s.polished_target.value_or(s.target_text) + "\n\n";
  }
  return out;
}

std::string export_file_stem(std::string_view title) {
  // Unsafe characters become spaces and runs of white space one space.
  std::string joined;
  bool pending_space = false;
  for (std::size_t i = 0; i < title.size();) {
    const std::size_t start = i;
    const char32_t c = next_char(title, i);
    const std::string_view character = title.substr(start, i - start);
    if (unsafe_in_name(c) || text::trim_unicode(character).empty()) {
      // A space is only noted here and written before the next kept character, so none ends up at
      // the start or end. "..Q3: plan/ review." becomes "..Q3 plan review.", and the trims below
      // make it "Q3 plan review".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(character);
  }
  // The front is trimmed before the cut so dropped dots do not use up the limit, the end after it
  // because the cut may fall just behind a space or dot.
  std::string_view stem = trim_dots_and_spaces(joined, true);
  stem = trim_dots_and_spaces(text::first_chars(stem, kStemChars), false);
  return stem.empty() ? std::string("meeting") : std::string(stem);
}

std::optional<std::filesystem::path> download_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  const std::filesystem::path home_path(home);
  return xdg_download_dir(home_path).value_or(home_path / "Downloads");
}

std::expected<std::filesystem::path, std::string> write_export_file(const std::filesystem::path& folder,
                                                                   std::string_view stem, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  for (int n = 1; n <= kLastNumber; ++n) {
    const std::string name = n == 1 ? std::string(stem) + ".md" : std::string(stem) + " (" + std::to_string(n) + ").md";
    const std::filesystem::path path = folder / name;
    auto fd = create_new(path);
    // Only a taken name moves on to the next number: after "x.md" comes "x (2).md". Other errors,
    // such as a missing permission, would recur and end the search.
    if (!fd && fd.error() == EEXIST) continue;
    if (!fd) return std::unexpected(std::string(std::strerror(fd.error())));
    const bool written = write_all(*fd, text);
    // close can overwrite errno, so the error of a failed write is kept first.
    const int saved_errno = errno;
    // Some file systems report a failed write only at close, so that counts as a failed export
    // too.
    const bool closed = ::close(*fd) == 0;
    if (written && closed) return path;
    // A truncated export must not stay behind under the name.
    std::filesystem::remove(path, ec);
    return std::unexpected(std::string(std::strerror(written ? errno : saved_errno)));
  }
  return std::unexpected(std::string("too many exports with this name"));
}

}  // namespace velm::commands
