// Test helper: a folder passed through FUSE, with only what screenshot files need. It offers no
// unnamed files, so the kernel refuses O_TMPFILE there, as on many network filesystems.
//   passthrough_fuse SOURCE MOUNTPOINT   (stays in the foreground until unmounted)
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Answers each FUSE request with the matching system call on the same path under one source
// folder, and returns negated errno values, as libfuse expects. main stores that folder before
// fuse_main starts serving, and the handlers only read it. Opening or creating a file puts its
// descriptor in the handle that later reads, writes and the release use.
std::string source;

// FUSE paths start with a slash, so "/tmp/a" and "/shot.png" join to "/tmp/a/shot.png" without a
// separator.
std::string real(const char* path) { return source + path; }

int result(int returned) { return returned < 0 ? -errno : 0; }

int get_attributes(const char* path, struct stat* info, fuse_file_info*) {
  // lstat describes a symbolic link itself, not its target.
  return result(::lstat(real(path).c_str(), info));
}

int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                fuse_readdir_flags) {
  DIR* folder = ::opendir(real(path).c_str());
  if (folder == nullptr) return -errno;
  while (const dirent* entry = ::readdir(folder)) {
    // Offset 0 tells libfuse that the whole listing comes in one call, which is why the requested
    // offset is ignored.
    fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  ::closedir(folder);
  return 0;
}

int create_file(const char* path, mode_t mode, fuse_file_info* file) {
  const int fd = ::open(real(path).c_str(), file->flags, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

// The mode 0 has no effect unless the flags ask for creation.
int open_file(const char* path, fuse_file_info* file) { return create_file(path, 0, file); }

int read_file(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* file) {
  // pread leaves the shared file position alone, so requests served in parallel on one descriptor
  // do not disturb each other.
  const ssize_t got = ::pread(static_cast<int>(file->fh), buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int write_file(const char*, const char* buffer, std::size_t size, off_t offset,
               fuse_file_info* file) {
  const ssize_t written = ::pwrite(static_cast<int>(file->fh), buffer, size, offset);
  return written < 0 ? -errno : static_cast<int>(written);
}

int release_file(const char*, fuse_file_info* file) {
  return result(::close(static_cast<int>(file->fh)));
}

int remove_file(const char* path) { return result(::unlink(real(path).c_str())); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: passthrough_fuse SOURCE MOUNTPOINT\n");
    return 2;
  }
  source = argv[1];
  // Zeroed, so operations not set below stay null and count as not offered.
  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = read_folder;
  operations.create = create_file;
  operations.open = open_file;
  operations.read = read_file;
  operations.write = write_file;
  operations.release = release_file;
  operations.unlink = remove_file;
  char foreground[] = "-f";
  char* args[] = {argv[0], argv[2], foreground, nullptr};
  return fuse_main(3, args, &operations, nullptr);
}
