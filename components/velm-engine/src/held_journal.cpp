/*
 * Keeps meetings that could not be ended in a file of two alternating slots. store() frames the
 * list through write_held_slot() and writes it to the slot that the next sequence number selects;
 * load() reads the file back and read_held_journal() picks the newest slot that still reads. Both
 * use sequence_, so load() has to run before store() on an existing file: otherwise the numbering
 * starts again at 1 and an older slot with a higher number can win the next load. reserve() has to
 * come first on a new file, because store() does not create it.
 */
#include "held_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

namespace velm::engine {

namespace {

constexpr std::string_view kMagic = "VELMHELD";
// 24 bytes: the mark at 0, the sequence at 8, the payload length at 16 and the checksum at 20.
constexpr std::size_t kHeaderBytes = kMagic.size() + 8 + 4 + 4;
constexpr std::size_t kSlots = 2;

std::uint32_t crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// Shifts instead of copying memory, so the file reads the same on any byte order: 0x01020304 is
// written as 04 03 02 01.
template <class T>
void put_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The caller makes sure that `bytes` holds at least sizeof(T) bytes. Going through unsigned char
// keeps a byte such as 0xff from spreading its sign into the higher bytes, and the cast to T comes
// before the shift because an int is too narrow for a shift by 56.
template <class T>
T get_le(std::string_view bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

// The next line of `text` without its newline; none at the end of the text
// or for a last line without one.
std::optional<std::string_view> next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

// The whole text has to be the number: "", "12x" and a value too large for T all give none.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A meeting id as the store makes them: printable, no separators.
bool plain_id(std::string_view id) {
  // Tab and newline sort below the space, so an id that passes cannot contain the separators of
  // the meeting line.
  return !id.empty() && id.size() <= 128 &&
         std::ranges::all_of(id, [](char c) { return c > ' ' && c != 0x7f; });
}

// `head` is the meeting's own line; `rest` is moved past its segment lines, so that read_payload()
// finds the next meeting at its front.
std::expected<UnendedMeeting, std::string> read_meeting(std::string_view head, std::string_view& rest) {
  std::array<std::string_view, 4> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The last field takes whatever is left of the line, so a surplus fifth field ends up in
    // fields[3] together with its tab and is refused below.
    const std::size_t tab = i + 1 < fields.size() ? head.find('\t') : head.size();
    if (tab == std::string_view::npos) return std::unexpected("a meeting line has too few fields");
    fields[i] = head.substr(0, tab);
    // No separator follows the last field; the minimum keeps the prefix from running past the end.
    head.remove_prefix(std::min(head.size(), tab + 1));
  }
  const auto duration = number<std::uint64_t>(fields[1]);
  const auto ended_at = number<std::int64_t>(fields[2]);
  const auto count = number<std::size_t>(fields[3]);
  if (!plain_id(fields[0]) || !duration || !ended_at || !count || fields[3].find('\t') != std::string_view::npos) {
    return std::unexpected("a meeting line does not read");
  }
  // The file does not carry how many lines the stop had already stored, so a loaded meeting counts
  // from 0 and holds its full list.
  UnendedMeeting meeting{.id = std::string(fields[0]), .closed = {}, .stored = 0, .duration_ms = *duration,
                         .ended_at = *ended_at};
  // The count comes from the file, so nothing is allocated from it ahead of time; one that is too
  // high ends in an error when the lines run out.
  for (std::size_t i = 0; i < *count; ++i) {
    const std::optional<std::string_view> line = next_line(rest);
    if (!line) return std::unexpected("a meeting has fewer lines than it says");
    auto segment = store::parse_segment(*line);
    if (!segment) return std::unexpected("a line does not read: " + segment.error());
    meeting.closed.push_back(std::move(*segment));
  }
  return meeting;
}

// One unreadable meeting fails the whole payload. An empty payload is valid and gives an empty
// list, which is how storing no meetings empties the journal.
std::expected<std::vector<UnendedMeeting>, std::string> read_payload(std::string_view payload) {
  std::vector<UnendedMeeting> meetings;
  while (!payload.empty()) {
    const std::optional<std::string_view> head = next_line(payload);
    if (!head) return std::unexpected("the last line is cut short");
    auto meeting = read_meeting(*head, payload);
    if (!meeting) return std::unexpected(meeting.error());
    meetings.push_back(std::move(*meeting));
  }
  return meetings;
}

struct Slot {
  std::uint64_t sequence = 0;
  std::vector<UnendedMeeting> meetings;
};

// None for a slot never written (all zero, or shorter than its header).
std::optional<std::expected<Slot, std::string>> read_slot(std::string_view bytes) {
  // reserve() fills the file with zeros, so a zero header means that no write has reached this
  // slot.
  if (bytes.size() < kHeaderBytes || std::ranges::all_of(bytes.substr(0, kHeaderBytes), [](char c) { return c == 0; })) {
    return std::nullopt;
  }
  if (bytes.substr(0, kMagic.size()) != kMagic) return std::unexpected("a slot has no journal mark");
  const auto sequence = get_le<std::uint64_t>(bytes.substr(kMagic.size()));
  const auto length = get_le<std::uint32_t>(bytes.substr(kMagic.size() + 8));
  const auto crc = get_le<std::uint32_t>(bytes.substr(kMagic.size() + 12));
  // The subtraction cannot wrap, as the size was checked above. The test has to precede substr(),
  // which would silently shorten the payload.
  if (length > bytes.size() - kHeaderBytes) return std::unexpected("a slot is cut short");
  // A shorter write leaves the tail of an earlier, longer one behind it in the slot; the length
  // keeps that tail out.
  const std::string_view payload = bytes.substr(kHeaderBytes, length);
  if (crc32(payload) != crc) return std::unexpected("a slot's checksum does not match");
  auto meetings = read_payload(payload);
  if (!meetings) return std::unexpected(meetings.error());
  return Slot{sequence, std::move(*meetings)};
}

// Reads errno, so it has to be called before another call can change it.
std::string errno_text(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

// Closes the descriptor however the caller leaves.
struct Fd {
  // The destructor closes the descriptor, so a copy of this struct would close it twice.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<HeldJournalContent, std::string> read_held_journal(std::string_view bytes) {
  HeldJournalContent content;
  std::optional<std::string> damage;
  bool found = false;
  for (std::size_t i = 0; i < kSlots && i * kHeldSlotBytes < bytes.size(); ++i) {
    auto slot = read_slot(bytes.substr(i * kHeldSlotBytes, kHeldSlotBytes));
    if (!slot) continue;
    if (!*slot) {
      damage = (*slot).error();
      continue;
    }
    // `found` lets the first readable slot in whatever its number is; after that only a higher one
    // replaces it. With 6 in the first slot and 7 in the second, 7 wins.
    if (!found || (*slot)->sequence > content.sequence) {
      content.sequence = (*slot)->sequence;
      content.meetings = std::move((*slot)->meetings);
      found = true;
    }
  }
  // A torn write damages only the slot it went to; the other one, older,
  // is then still what the last complete write left.
  if (!found && damage) return std::unexpected(*damage);
  return content;
}

std::expected<std::string, std::string> write_held_slot(std::uint64_t sequence,
                                                        const std::vector<UnendedMeeting>& meetings) {
  std::string payload;
  for (const UnendedMeeting& meeting : meetings) {
    payload += fmt::format("{}\t{}\t{}\t{}\n", meeting.id, meeting.duration_ms, meeting.ended_at,
                           meeting.closed.size());
    for (const store::Segment& segment : meeting.closed) {
      // Lines are told apart by the newline alone, so a segment has to be written without a raw
      // one.
      store::write_segment(payload, segment);
      payload += '\n';
    }
  }
  // At most 4194304 - 24 = 4194280 bytes fit, which also keeps the length within its 32-bit field.
  if (payload.size() > kHeldSlotBytes - kHeaderBytes) {
    return std::unexpected(fmt::format("{} bytes of lines do not fit in the journal", payload.size()));
  }
  std::string slot(kMagic);
  put_le(slot, sequence);
  put_le(slot, static_cast<std::uint32_t>(payload.size()));
  put_le(slot, crc32(payload));
  slot += payload;
  return slot;
}

std::expected<std::vector<UnendedMeeting>, std::string> HeldJournal::load() {
  Fd file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::vector<UnendedMeeting>{};
    return std::unexpected(errno_text("open"));
  }
  std::string bytes;
  std::array<char, 1 << 16> buffer;
  // The last read may overshoot the two slots; read_held_journal() ignores what lies behind them.
  while (bytes.size() < kSlots * kHeldSlotBytes) {
    const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_text("read"));
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  auto content = read_held_journal(bytes);
  if (!content) return std::unexpected(content.error());
  sequence_ = content->sequence;
  return std::move(content->meetings);
}

std::expected<void, std::string> HeldJournal::reserve() {
  std::error_code error;
  // The error is not looked at here: if the directory is missing, the open below fails and reports
  // it.
  std::filesystem::create_directories(path_.parent_path(), error);
  Fd file{::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (file.fd < 0) return std::unexpected(errno_text("open"));
  const off_t size = ::lseek(file.fd, 0, SEEK_END);
  if (size < 0) return std::unexpected(errno_text("seek"));
  // Zeros written, not a sparse or merely allocated range: an overwrite of
  // written blocks needs no free space on any file system.
  const std::string zeros(1 << 16, '\0');
  // Starts at the present end, so slots already written stay as they are and a reservation that
  // was cut short is continued.
  for (auto at = static_cast<std::size_t>(size); at < kSlots * kHeldSlotBytes;) {
    const std::size_t n = std::min(zeros.size(), kSlots * kHeldSlotBytes - at);
    const ssize_t put = ::pwrite(file.fd, zeros.data(), n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(errno_text("reserve"));
    at += static_cast<std::size_t>(put);
  }
  if (::fsync(file.fd) != 0) return std::unexpected(errno_text("sync"));
  return {};
}

std::expected<void, std::string> HeldJournal::store(const std::vector<UnendedMeeting>& meetings) {
  // A list that does not fit is refused before the file is opened, which leaves the last stored
  // one in place.
  auto slot = write_held_slot(sequence_ + 1, meetings);
  if (!slot) return std::unexpected(slot.error());
  Fd file{::open(path_.c_str(), O_WRONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno_text("open"));
  // With sequence_ at 6, number 7 goes to slot 7 % 2 = 1 at offset 4194304, and slot 0 keeps
  // number 6.
  const off_t at = static_cast<off_t>(((sequence_ + 1) % kSlots) * kHeldSlotBytes);
  for (std::size_t done = 0; done < slot->size();) {
    const ssize_t put = ::pwrite(file.fd, slot->data() + done, slot->size() - done, at + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(errno_text("write"));
    done += static_cast<std::size_t>(put);
  }
  if (::fdatasync(file.fd) != 0) return std::unexpected(errno_text("sync"));
  // Advances only after the sync. A failed write is then repeated with the same number in the same
  // slot, and the other slot keeps the last complete list.
  ++sequence_;
  return {};
}

}  // namespace velm::engine
