/*
 * Tells whether a perf.data file holds samples without decoding their contents. inspect_perf_data
 * opens the path without following a symbolic link, requires a non-empty regular file, and reads
 * and checks the header's magic, size and section bounds. It then counts the events and hands the
 * data section to walk_records, which steps from record header to record header until the first
 * sample, the end of the section or the walk limit. Every check writes its finding into
 * `out.problem` and returns at once, so the first problem found ends the inspection.
 */
#include "runner_impl/perf_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "shared/fs.hpp"

namespace tarnwell::runner_impl {

namespace {

// perf's file header (tools/perf/util/header.h, struct perf_file_header): magic, header size,
// attribute entry size, then the attribute, data and event-type sections as (offset, size).
// Older files end before the 32-byte feature bitmap; both sizes are accepted.
constexpr std::size_t k_header_size = 104;
constexpr std::size_t k_old_header_size = 72;
constexpr std::string_view k_magic = "PERFILE2";
constexpr uint32_t k_record_sample = 9;  // PERF_RECORD_SAMPLE
// Every record starts with struct perf_event_header: u32 type, u16 misc, u16 size.
constexpr std::size_t k_record_header = 8;

// Little-endian: p[7] is shifted in first and ends up as the highest byte, p[0] as the lowest.
uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Reads exactly `len` bytes at `offset` (fewer only at the end of the file); -1 on error.
ssize_t read_at(int fd, unsigned char* buf, std::size_t len, uint64_t offset) {
  // Loops over short reads and EINTR, so fewer than `len` bytes means the file ended.
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Closes the descriptor on every early return of inspect_perf_data.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

// Walks the record headers of [begin, end) up to the first sample or `limit` bytes.
void walk_records(int fd, uint64_t begin, uint64_t end, uint64_t limit, PerfDataInspection& out) {
  // Reads up to 1 MiB at a time and refills only when the next 8-byte header is not wholly inside
  // the buffer.
  constexpr std::size_t k_chunk = 1 << 20;
  std::vector<unsigned char> buf(k_chunk);
  uint64_t buf_start = 0;
  std::size_t buf_len = 0;
  uint64_t at = begin;
  while (at < end) {
    // The limit counts from the section's start; stopping here sets neither a problem nor a
    // sample.
    if (at - begin >= limit)
      return;  // not verified further: counts as holding samples
    if (end - at < k_record_header) {
      out.problem = fmt::format("its data section ends inside a record at byte {}", at);
      return;
    }
    if (at < buf_start || at + k_record_header > buf_start + buf_len) {
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(k_chunk, end - at));
      const ssize_t n = read_at(fd, buf.data(), want, at);
      if (n < static_cast<ssize_t>(k_record_header)) {
        out.problem = fmt::format("its records cannot be read at byte {}", at);
        return;
      }
      buf_start = at;
      buf_len = static_cast<std::size_t>(n);
    }
    const unsigned char* h = buf.data() + (at - buf_start);
    // The type is a little-endian u32 at bytes 0 to 3 and the size a u16 at bytes 6 and 7; the
    // misc field is not read.
    const uint32_t type = static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8 |
                          static_cast<uint32_t>(h[2]) << 16 | static_cast<uint32_t>(h[3]) << 24;
    const uint16_t size = static_cast<uint16_t>(h[6] | h[7] << 8);
    // A size below the header's own 8 bytes is refused, since it would not move `at` past this
    // record.
    if (size < k_record_header) {
      out.problem = fmt::format("it holds a malformed record (size {}) at byte {}", size, at);
      return;
    }
    if (size > end - at) {
      out.problem = fmt::format("its data section ends inside a record at byte {}", at);
      return;
    }
    // Every header read is counted, including the sample that ends the walk.
    ++out.records;
    if (type == k_record_sample) {
      out.has_sample = true;
      return;
    }
    at += size;
  }
}

}  // namespace

PerfDataInspection inspect_perf_data(const std::filesystem::path& path, uint64_t walk_limit) {
  PerfDataInspection out;
  // O_NOFOLLOW makes a symbolic link at `path` fail to open.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) {
    out.problem = fmt::format("it cannot be opened: {}", shared::errno_text(errno));
    return out;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.problem = "it is not a regular file";
    return out;
  }
  out.file_size = static_cast<uint64_t>(st.st_size);
  if (out.file_size == 0) {
    out.problem = "the file is empty (perf wrote nothing)";
    return out;
  }
  std::array<unsigned char, k_header_size> h{};
  const ssize_t got = read_at(file.fd, h.data(), h.size(), 0);
  if (got < 0) {
    out.problem = fmt::format("it cannot be read: {}", shared::errno_text(errno));
    return out;
  }
  // Fewer bytes than the older 72-byte header means the file cannot be perf's.
  if (static_cast<std::size_t>(got) < k_old_header_size) {
    out.problem = fmt::format("it is shorter than a perf.data header ({} bytes)", out.file_size);
    return out;
  }
  if (std::memcmp(h.data(), k_magic.data(), k_magic.size()) != 0) {
    out.problem = "it is not a perf.data file (no PERFILE2 magic)";
    return out;
  }
  // Header size at byte 8, attribute entry size at 16, the attribute section at 24 and 32, and the
  // data section at 40 and 48.
  const uint64_t header_size = le64(&h[8]);
  const uint64_t attr_size = le64(&h[16]);
  const uint64_t attrs_offset = le64(&h[24]);
  const uint64_t attrs_size = le64(&h[32]);
  const uint64_t data_offset = le64(&h[40]);
  const uint64_t data_size = le64(&h[48]);
  out.data_size = data_size;
  if (header_size != k_header_size && header_size != k_old_header_size) {
    out.problem = fmt::format("its header is malformed (header size {})", header_size);
    return out;
  }
  // Compares the size with the room left after the offset, so offset plus size is never computed
  // and cannot wrap.
  const auto inside = [&](uint64_t offset, uint64_t size) {
    return offset <= out.file_size && size <= out.file_size - offset;
  };
  if (!inside(attrs_offset, attrs_size) || data_offset < header_size) {
    out.problem = "its header is malformed (sections outside the file)";
    return out;
  }
  if (attr_size == 0 || attrs_size == 0) {
    out.problem = "its header lists no events";
    return out;
  }
  // An attribute section of 272 bytes with 136-byte entries gives 2 events.
  out.events = attrs_size / attr_size;
  // A data size of 0 with bytes after the data offset marks a file whose header was never
  // finished.
  if (data_size == 0) {
    if (out.file_size > data_offset) {
      out.unfinished = true;
      out.problem = fmt::format(
          "perf did not finish it: the header's data size is 0 with {} bytes after it (perf was "
          "killed before it wrote its header)",
          out.file_size - data_offset);
    } else {
      out.problem = "perf recorded no data (the header's data size is 0)";
    }
    return out;
  }
  if (!inside(data_offset, data_size)) {
    out.problem = fmt::format(
        "it is truncated: the data section ends at byte {} of a {}-byte file",
        data_offset > UINT64_MAX - data_size ? UINT64_MAX : data_offset + data_size, out.file_size);
    return out;
  }
  walk_records(file.fd, data_offset, data_offset + data_size, walk_limit, out);
  // "No samples" is only concluded when the whole section fit under the walk limit; a walk cut
  // short by the limit leaves no problem.
  if (!out.problem && !out.has_sample && out.records > 0 && data_size <= walk_limit)
    out.problem = fmt::format("perf recorded no samples (none in its {} records)", out.records);
  return out;
}

}  // namespace tarnwell::runner_impl
