/*
 * Checks the file helpers: atomic whole-file writes, bounded reads, appends, moves across devices,
 * the *_beneath variants that refuse to pass symbolic links under a given directory, path-name
 * checks and TempDir. The FsTest fixture creates a fresh TempDir before each test, and that
 * directory is removed when the fixture is destroyed. Plain helpers report failures as system
 * error text, while the beneath helpers return a BeneathError holding a kind and a message.
 */
#include "shared/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace tarnwell::shared {
namespace {

namespace fs = std::filesystem;

// m_dir is optional because TempDir::create may fail; the ASSERT in SetUp then ends the test
// before any body runs.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("tarnwell-fs-test-");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    // Moving the TempDir in hands over removal; the moved-from object does not delete the
    // directory, as TempDirTest checks.
    m_dir.emplace(std::move(*dir));
  }
  fs::path path(const char* name) const { return m_dir->path() / name; }
  std::optional<TempDir> m_dir;
};

// Embedded NUL bytes survive the write, one entry afterwards shows no temporary file was left, and
// the mode matches a plain create.
TEST_F(FsTest, WriteAtomicReplacesAndReadsBack) {
  const fs::path p = path("f.txt");
  ASSERT_TRUE(write_file_atomic(p, "first").has_value());
  ASSERT_TRUE(write_file_atomic(p, std::string("sec\0ond", 7)).has_value());
  EXPECT_EQ(read_file(p), std::string("sec\0ond", 7));
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir->path()), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // umask can only be read by setting it, so 022 is set and the old mask restored at once; with a
  // 022 mask the expected mode is 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "mode as a plain create would give";
}

// Writing through a link replaces the target's content and keeps its 0640 mode, the link stays a
// link, and two entries mean no temporary file remains.
TEST_F(FsTest, WriteAtomicKeepsModeAndReplacesALinksTarget) {
  const fs::path target = path("real.conf");
  const fs::path link = path("link.conf");
  ASSERT_TRUE(write_file_atomic(target, "old").has_value());
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_symlink("real.conf", link);

  ASSERT_TRUE(write_file_atomic(link, "new").has_value());
  EXPECT_TRUE(fs::is_symlink(link)) << "the link itself stays a link";
  EXPECT_EQ(read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir->path()), fs::directory_iterator()), 2);
}

// An output named by the user may be a pipe or a device (--junit /dev/stdout): it is written
// into, never renamed over, which would put a regular file where the pipe or device was.
TEST_F(FsTest, WriteAtomicWritesIntoAPipeInPlace) {
  const fs::path fifo = path("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is opened first and non-blocking, because opening a FIFO for writing with no reader
  // would block; O_NONBLOCK makes this open return at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_file_atomic(fifo, "<testsuites/>\n").has_value());
  char buf[64] = {};
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  // read returns -1 when nothing arrived, so a non-positive count is turned into an empty string.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "<testsuites/>\n");
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the pipe is still a pipe";
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir->path()), fs::directory_iterator()), 1);
}

// A directory target fails and is left in place.
TEST_F(FsTest, WriteAtomicLeavesTheOldFileWhenTheWriteFails) {
  const fs::path dir = path("sub");
  fs::create_directory(dir);
  EXPECT_FALSE(write_file_atomic(dir, "x").has_value()) << "a directory is never replaced";
  EXPECT_TRUE(fs::is_directory(dir));
  // Root bypasses directory permissions, so the read-only case cannot fail for it.
  if (::geteuid() == 0)
    GTEST_SKIP() << "root writes into a read-only directory";
  const fs::path p = dir / "f";
  ASSERT_TRUE(write_file_atomic(p, "old").has_value());
  // Mode 0500 removes write permission on the directory, so no replacement can be created beside
  // f; 0700 is restored afterwards so the fixture can remove the tree.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  EXPECT_FALSE(write_file_atomic(p, "new").has_value());
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(read_file(p), "old");
}

// A tree "in" with links pointing to "out": every confined operation that would pass a link
// is refused with the link's path named, and nothing under "out" changes.
TEST_F(FsTest, BeneathRefusesEveryLinkAndLeavesTheOutsideAlone) {
  const fs::path in = path("in");
  const fs::path out = path("out");
  fs::create_directories(in / "sub");
  fs::create_directories(out);
  ASSERT_TRUE(write_file_atomic(out / "secret", "outside").has_value());
  fs::create_symlink(out, in / "dirlink");
  fs::create_symlink(out / "secret", in / "sub" / "filelink");
  fs::create_symlink(out / "fresh", in / "dangling");

  // The refusal names the first link on the path, so "dirlink/secret" and "dirlink/new" both name
  // dirlink, and a dangling link is refused too; directory creation is checked only for its kind.
  struct Case {
    std::string relpath;
    std::string link;  // the path the refusal names, under `in`
  };
  for (const Case& c : std::vector<Case>{
           {"dirlink/secret", "dirlink"},
           {"dirlink/new", "dirlink"},
           {"sub/filelink", "sub/filelink"},
           {"dangling", "dangling"},
       }) {
    SCOPED_TRACE(c.relpath);
    const std::string shown = "'" + (in / c.link).string() + "' is a symbolic link; refusing to ";
    auto written = write_file_atomic_beneath(in, c.relpath, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              (BeneathError{BeneathError::Kind::SymbolicLink, shown + "write through it"}));
    auto read = read_file_beneath(in, c.relpath);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), (BeneathError{BeneathError::Kind::SymbolicLink, shown + "follow it"}));
    auto made = create_directories_beneath(in, c.relpath + "/d");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, BeneathError::Kind::SymbolicLink) << made.error().message;
  }
  // The outside directory is unchanged: secret keeps its text, out still has one entry and the
  // dangling link was not turned into a file.
  EXPECT_EQ(read_file(out / "secret"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_symlink(in / "dangling"));

  // Plain paths work; a link as the directory handed in is the caller's choice and followed.
  ASSERT_TRUE(create_directories_beneath(in, "a/b").has_value());
  ASSERT_TRUE(create_directories_beneath(in, "a/b").has_value()) << "existing is fine";
  ASSERT_TRUE(write_file_atomic_beneath(in, "a/b/f", "data").has_value());
  EXPECT_EQ(read_file_beneath(in, "a/b/f"), "data");
  // A link given as the root directory is followed, so the write lands in out/g.
  ASSERT_TRUE(write_file_atomic_beneath(in / "dirlink", "g", "via the root").has_value());
  EXPECT_EQ(read_file(out / "g"), "via the root");
  // A missing parent is an Io error with the system text; "../f" is rejected by name as an invalid
  // relative path.
  EXPECT_EQ(write_file_atomic_beneath(in, "missing/f", "x").error(),
            (BeneathError{BeneathError::Kind::Io, "No such file or directory"}));
  EXPECT_EQ(write_file_atomic_beneath(in, "../f", "x").error().message,
            "invalid relative path '../f'");
}

// A component passes only if it is one non-empty name, not "." or "..", with no '/' and no NUL;
// dots inside or at the start are allowed.
TEST(PathComponentTest, OnlyPlainNamesPass) {
  struct Case {
    std::string_view name;
    bool safe;
  };
  const Case cases[] = {
      {"stage-1", true}, {".hidden", true},
      {"a..b", true},    {"", false},
      {".", false},      {"..", false},
      {"a/b", false},    {"/abs", false},
      {"../up", false},  {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_safe_path_component(c.name), c.safe) << "'" << c.name << "'";
}

// A relative path must be non-empty and not absolute, with no ".", ".." or empty components (so no
// "a//b" or trailing '/') and no NUL byte.
TEST(PathComponentTest, RelativePathsMustStayInside) {
  struct Case {
    std::string_view relpath;
    bool inside;
  };
  const Case cases[] = {
      {"configs/a.config.yaml", true},
      {"a", true},
      {"", false},
      {"/etc/passwd", false},
      {"pods/../../out", false},
      {"..", false},
      {"./a", false},
      {"a//b", false},
      {"a/", false},
      {std::string_view("a/b\0c", 5), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_safe_relative_path(c.relpath), c.inside) << "'" << c.relpath << "'";
}

// Failures carry only the system message text; errno_text gives the same text for an errno value.
TEST_F(FsTest, ErrorsCarryTheSystemText) {
  EXPECT_EQ(read_file(path("missing")).error(), "No such file or directory");
  EXPECT_EQ(read_file(m_dir->path()).error(), "Is a directory");
  EXPECT_EQ(write_file_atomic(path("no/such/dir/f"), "x").error(), "No such file or directory");
  EXPECT_EQ(append_file(path("no/dir"), "x").error(), "No such file or directory");
  EXPECT_EQ(move_path(path("missing"), path("other")).error(), "No such file or directory");
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

// The limit is inclusive: 100 bytes fail at limit 99 and pass at 100.
TEST_F(FsTest, ReadFileEnforcesLimit) {
  const fs::path p = path("big");
  ASSERT_TRUE(write_file_atomic(p, std::string(100, 'x')).has_value());
  EXPECT_EQ(read_file(p, 99).error(), "file too large (100 bytes, limit 99)");
  EXPECT_EQ(read_file(p, 100)->size(), 100u);
  // Kernel files report size 0 but have content.
  auto proc = read_file("/proc/self/status");
  ASSERT_TRUE(proc.has_value()) << proc.error();
  EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

// The first append creates the file; the second adds to its end.
TEST_F(FsTest, AppendCreatesThenAppends) {
  const fs::path p = path("log");
  ASSERT_TRUE(append_file(p, "one\n").has_value());
  ASSERT_TRUE(append_file(p, "two\n").has_value());
  EXPECT_EQ(read_file(p), "one\ntwo\n");
}

// Renaming moves whole directory trees along with plain files.
TEST_F(FsTest, MovePathRenamesFilesAndDirectories) {
  ASSERT_TRUE(write_file_atomic(path("a"), "A").has_value());
  ASSERT_TRUE(move_path(path("a"), path("b")).has_value());
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_EQ(read_file(path("b")), "A");

  fs::create_directories(path("d/sub"));
  ASSERT_TRUE(write_file_atomic(path("d/sub/f"), "F").has_value());
  ASSERT_TRUE(move_path(path("d"), path("e")).has_value());
  EXPECT_EQ(read_file(path("e/sub/f")), "F");
}

// rename fails with EXDEV across file systems, so moving a tree from /dev/shm needs move_path to
// copy it and then remove the source; the test is skipped when both paths share a device.
TEST_F(FsTest, MovePathCrossesDevices) {
  // /dev/shm is a separate tmpfs on Linux, so rename fails with EXDEV there.
  if (!fs::is_directory("/dev/shm"))
    GTEST_SKIP() << "no /dev/shm";
  auto shm = TempDir::create("tarnwell-fs-xdev-");
  ASSERT_TRUE(shm.has_value());
  struct stat a {
  }, b{};
  ::stat(m_dir->path().c_str(), &a);
  ::stat("/dev/shm", &b);
  if (a.st_dev == b.st_dev)
    GTEST_SKIP() << "temporary directory and /dev/shm share a device";
  // The process id in the name keeps concurrent test runs from colliding under /dev/shm.
  const fs::path src = fs::path("/dev/shm") / ("tarnwell-xdev-" + std::to_string(::getpid()));
  fs::create_directories(src / "sub");
  ASSERT_TRUE(write_file_atomic(src / "sub" / "f", "X").has_value());
  ASSERT_TRUE(move_path(src, path("moved")).has_value());
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(path("moved/sub/f")), "X");
}

// Created directories start with the default "tarnwell-" prefix, are removed with their contents
// when the owner goes away, and survive after keep(); a prefix containing '/' is refused.
TEST(TempDirTest, RemovedUnlessKept) {
  fs::path removed, kept;
  {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.has_value());
    removed = dir->path();
    EXPECT_EQ(removed.filename().string().rfind("tarnwell-", 0), 0u);
    fs::create_directories(removed / "x/y");
    TempDir moved(std::move(*dir));  // the moved-from object must not remove it
    EXPECT_TRUE(fs::is_directory(removed / "x/y"));
  }
  EXPECT_FALSE(fs::exists(removed));
  {
    auto dir = TempDir::create("keep-me-");
    ASSERT_TRUE(dir.has_value());
    kept = dir->path();
    dir->keep();
  }
  EXPECT_TRUE(fs::is_directory(kept));
  fs::remove_all(kept);
  EXPECT_FALSE(TempDir::create("bad/prefix").has_value());
}

}  // namespace
}  // namespace tarnwell::shared
