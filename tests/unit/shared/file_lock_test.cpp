#include "shared/file_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "shared/fs.hpp"

namespace tarnwell::shared {
namespace {

namespace fs = std::filesystem;

TEST(FileLock, SecondHolderIsRefusedAndNamedUntilTheFirstReleases) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path lock_path = dir->path() / "lock";
  {
    auto first = FileLock::try_acquire(lock_path);
    ASSERT_TRUE(first) << first.error().message;
    // flock is per open file description: a second open in this process conflicts as another
    // process's would.
    auto second = FileLock::try_acquire(lock_path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FileLockError::Kind::Held);
    EXPECT_EQ(second.error().holder, ::getpid());

    // A child process sees it held as well.
    const pid_t child = ::fork();
    if (child == 0)
      ::_exit(FileLock::try_acquire(lock_path) ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }
  EXPECT_TRUE(FileLock::try_acquire(lock_path)) << "released when the holder went away";
}

TEST(FileLock, RefusesASymbolicLink) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path target = dir->path() / "outside";
  fs::create_symlink(target, dir->path() / "lock");
  auto lock = FileLock::try_acquire(dir->path() / "lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FileLockError::Kind::Io);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace tarnwell::shared
