// The AppImage runtime: the ELF at the front of Quillmet-<version>-x86_64.AppImage.
//
// The file is this program followed directly by a SquashFS image of the
// AppDir (AppImage type 2). The image starts where this ELF ends: at the end
// of its section header table, the last thing the linker writes. Started
// plainly, the runtime mounts the image read-only with FUSE at a private
// directory, sets APPIMAGE, APPDIR, ARGV0 and OWD and becomes the image's
// AppRun, so the exit status and signals are the application's own. A child
// process serves the mount; it ends, unmounts and removes the directory when
// the application ends, however it ends (the kernel tells it; see
// PR_SET_PDEATHSIG).
//
//   --appimage-offset                 print where the image starts
//   --appimage-extract [PATTERN]      unpack into ./squashfs-root (all, or the
//                                     paths that match the shell pattern)
//   --appimage-extract-and-run ARGS   unpack into a temporary directory, run
//                                     AppRun from there, remove it (for systems
//                                     without FUSE; also APPIMAGE_EXTRACT_AND_RUN=1)
//   --appimage-help                   these lines
#define _GNU_SOURCE

// First: its configuration header sets feature macros of its own.
#include <squashfuse.h>

#undef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fuse.h>
#include <fuse_lowlevel.h>

// AppImage type 2: "AI" and the type in the ELF identification's padding.
static const unsigned char kAppImageMagic[3] = {'A', 'I', 2};
static const uint32_t kSquashfsMagic = 0x73717368;  // "hsqs"
enum { kSuperblockSize = 96, kBytesUsedAt = 40 };

static sqfs image_fs;

static void fail(const char* format, ...) __attribute__((noreturn, format(printf, 1, 2)));
static void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("appimage: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    exit(1);
}

static bool read_exact(int fd, void* buffer, size_t size, off_t at) {
    unsigned char* out = buffer;
    while (size > 0) {
        ssize_t got = pread(fd, out, size, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= (size_t)got;
        at += got;
    }
    return true;
}

static uint64_t le64(const unsigned char* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// Where the image starts in `fd` (the end of the ELF's section header table),
// after checking that a whole SquashFS image is there. Fails with one line.
static off_t image_offset(int fd, const char* path) {
    struct stat info;
    if (fstat(fd, &info) != 0) fail("%s: %s", path, strerror(errno));
    Elf64_Ehdr header;
    if (!read_exact(fd, &header, sizeof header, 0) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        fail("%s: not a 64-bit ELF file", path);
    if (memcmp(header.e_ident + EI_OSABI + 1, kAppImageMagic, sizeof kAppImageMagic) != 0)
        fail("%s: not an AppImage of type 2", path);
    uint64_t offset = header.e_shoff + (uint64_t)header.e_shentsize * header.e_shnum;
    if (header.e_shoff == 0 || offset < header.e_shoff || offset >= (uint64_t)info.st_size)
        fail("%s: no image after the runtime (offset %llu, file size %lld)", path, (unsigned long long)offset,
             (long long)info.st_size);
    unsigned char super[kSuperblockSize];
    if ((uint64_t)info.st_size - offset < sizeof super || !read_exact(fd, super, sizeof super, (off_t)offset))
        fail("%s: the image is cut short (%lld bytes after offset %llu)", path,
             (long long)((uint64_t)info.st_size - offset), (unsigned long long)offset);
    uint32_t magic = (uint32_t)super[0] | (uint32_t)super[1] << 8 | (uint32_t)super[2] << 16 | (uint32_t)super[3] << 24;
    if (magic != kSquashfsMagic) fail("%s: no SquashFS image at offset %llu", path, (unsigned long long)offset);
    uint64_t used = le64(super + kBytesUsedAt);
    if (used > (uint64_t)info.st_size - offset)
        fail("%s: the image is cut short (%llu of %llu bytes)", path,
             (unsigned long long)((uint64_t)info.st_size - offset), (unsigned long long)used);
    return (off_t)offset;
}

static void open_image(int fd, off_t offset, const char* path) {
    if (sqfs_init(&image_fs, fd, (size_t)offset) != SQFS_OK) fail("%s: the SquashFS image cannot be read", path);
}

// ---- the FUSE file system -------------------------------------------------

static int lookup(const char* path, sqfs_inode* inode) {
    if (sqfs_inode_get(&image_fs, inode, sqfs_inode_root(&image_fs)) != SQFS_OK) return -EIO;
    bool found = false;
    if (sqfs_lookup_path(&image_fs, inode, path, &found) != SQFS_OK) return -EIO;
    return found ? 0 : -ENOENT;
}

static void fill_stat(const sqfs_inode* inode, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_mode = inode->base.mode;
    st->st_nlink = inode->nlink;
    st->st_mtime = st->st_ctime = st->st_atime = inode->base.mtime;
    st->st_ino = inode->base.inode_number;
    sqfs_id_t id;
    if (sqfs_id_get(&image_fs, inode->base.uid, &id) == SQFS_OK) st->st_uid = id;
    if (sqfs_id_get(&image_fs, inode->base.guid, &id) == SQFS_OK) st->st_gid = id;
    if (S_ISREG(st->st_mode)) {
        st->st_size = (off_t)inode->xtra.reg.file_size;
        st->st_blocks = st->st_size / 512 + 1;
    } else if (S_ISLNK(st->st_mode)) {
        st->st_size = (off_t)inode->xtra.symlink_size;
    } else if (S_ISDIR(st->st_mode)) {
        st->st_size = inode->xtra.dir.dir_size;
    } else if (S_ISBLK(st->st_mode) || S_ISCHR(st->st_mode)) {
        st->st_rdev = makedev(inode->xtra.dev.major, inode->xtra.dev.minor);
    }
    st->st_blksize = 4096;
}

static void* fs_init(struct fuse_conn_info* connection, struct fuse_config* config) {
    (void)connection;
    // Nothing in the image ever changes: let the kernel keep what it has read.
    config->kernel_cache = 1;
    config->entry_timeout = config->attr_timeout = config->negative_timeout = 86400.0;
    return NULL;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    sqfs_inode inode;
    int error = lookup(path, &inode);
    if (error) return error;
    fill_stat(&inode, st);
    return 0;
}

static int fs_readlink(const char* path, char* buffer, size_t size) {
    sqfs_inode inode;
    int error = lookup(path, &inode);
    if (error) return error;
    if (!S_ISLNK(inode.base.mode)) return -EINVAL;
    if (size == 0) return -EINVAL;
    size_t needed = 0;
    if (sqfs_readlink(&image_fs, &inode, NULL, &needed) != SQFS_OK) return -EIO;
    if (needed + 1 > size) {
        char* whole = malloc(needed + 1);
        if (!whole) return -ENOMEM;
        size_t all = needed + 1;
        sqfs_err read = sqfs_readlink(&image_fs, &inode, whole, &all);
        if (read == SQFS_OK) {
            memcpy(buffer, whole, size - 1);
            buffer[size - 1] = '\0';
        }
        free(whole);
        return read == SQFS_OK ? 0 : -EIO;
    }
    return sqfs_readlink(&image_fs, &inode, buffer, &size) == SQFS_OK ? 0 : -EIO;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    sqfs_inode* inode = malloc(sizeof *inode);
    if (!inode) return -ENOMEM;
    int error = lookup(path, inode);
    if (!error && S_ISDIR(inode->base.mode)) error = -EISDIR;
    if (error) {
        free(inode);
        return error;
    }
    fi->fh = (uint64_t)(uintptr_t)inode;
    fi->keep_cache = 1;
    return 0;
}

static int fs_read(const char* path, char* buffer, size_t size, off_t at, struct fuse_file_info* fi) {
    (void)path;
    sqfs_inode* inode = (sqfs_inode*)(uintptr_t)fi->fh;
    sqfs_off_t length = (sqfs_off_t)size;
    if (sqfs_read_range(&image_fs, inode, at, &length, buffer) != SQFS_OK) return -EIO;
    return (int)length;
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    free((void*)(uintptr_t)fi->fh);
    return 0;
}

static int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t at, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)at;
    (void)fi;
    (void)flags;
    sqfs_inode inode;
    int error = lookup(path, &inode);
    if (error) return error;
    if (!S_ISDIR(inode.base.mode)) return -ENOTDIR;
    sqfs_dir dir;
    if (sqfs_dir_open(&image_fs, &inode, &dir, 0) != SQFS_OK) return -EIO;
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    sqfs_name name;
    sqfs_dir_entry entry;
    sqfs_dentry_init(&entry, name);
    sqfs_err status = SQFS_OK;
    while (sqfs_dir_next(&image_fs, &dir, &entry, &status)) {
        if (fill(buffer, sqfs_dentry_name(&entry), NULL, 0, 0)) break;
    }
    return status == SQFS_OK ? 0 : -EIO;
}

static int fs_statfs(const char* path, struct statvfs* st) {
    (void)path;
    memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = image_fs.sb.block_size;
    st->f_blocks = image_fs.sb.bytes_used / image_fs.sb.block_size + 1;
    st->f_files = image_fs.sb.inodes;
    st->f_namemax = SQUASHFS_NAME_LEN;
    return 0;
}

static const struct fuse_operations kOperations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .open = fs_open,
    .read = fs_read,
    .release = fs_release,
    .readdir = fs_readdir,
    .statfs = fs_statfs,
};

static int stop_pipe[2] = {-1, -1};

static void on_stop(int signal) {
    (void)signal;
    int saved = errno;
    (void)!write(stop_pipe[1], "x", 1);
    errno = saved;
}

// Serves the mount until the application has ended (or the session ends),
// then unmounts and removes the mount point. Runs in the child.
static void serve(struct fuse* fuse, const char* mount_point) {
    struct fuse_session* session = fuse_get_session(fuse);
    struct pollfd fds[2] = {{.fd = fuse_session_fd(session), .events = POLLIN}, {.fd = stop_pipe[0], .events = POLLIN}};
    struct fuse_buf buffer = {.mem = NULL};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            int got = fuse_session_receive_buf(session, &buffer);
            if (got == -EINTR || got == -EAGAIN) continue;
            if (got <= 0) break;
            fuse_session_process_buf(session, &buffer);
            if (fuse_session_exited(session)) break;
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            break;
        }
    }
    free(buffer.mem);
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    rmdir(mount_point);
}

// A directory only this user can enter, in the user's runtime directory where
// there is one.
static char* make_private_directory(const char* prefix, const char* image_name) {
    const char* base = getenv("XDG_RUNTIME_DIR");
    struct stat info;
    if (!base || base[0] != '/' || stat(base, &info) != 0 || !S_ISDIR(info.st_mode) || access(base, W_OK) != 0)
        base = getenv("TMPDIR");
    if (!base || base[0] != '/' || stat(base, &info) != 0 || !S_ISDIR(info.st_mode) || access(base, W_OK) != 0)
        base = "/tmp";
    char stem[7] = {0};
    for (int i = 0; i < 6 && image_name[i]; ++i) {
        char c = image_name[i];
        stem[i] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    }
    char* path = NULL;
    if (asprintf(&path, "%s/%s%sXXXXXX", base, prefix, stem) < 0) fail("out of memory");
    if (!mkdtemp(path)) fail("cannot create a directory in %s: %s", base, strerror(errno));
    return path;
}

static void set_environment(const char* image_path, const char* app_dir, const char* argv0) {
    char cwd[PATH_MAX];
    if (setenv("APPIMAGE", image_path, 1) != 0 || setenv("APPDIR", app_dir, 1) != 0 || setenv("ARGV0", argv0, 1) != 0 ||
        (getcwd(cwd, sizeof cwd) && setenv("OWD", cwd, 1) != 0))
        fail("cannot set the environment: %s", strerror(errno));
}

// argv[0] becomes ARGV0; the runtime's own options are gone from the rest.
static char** app_arguments(char* app_run, int argc, char** argv) {
    char** out = calloc((size_t)argc + 1, sizeof *out);
    if (!out) fail("out of memory");
    int n = 0;
    out[n++] = app_run;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--appimage-extract-and-run") != 0) out[n++] = argv[i];
    out[n] = NULL;
    return out;
}

static void check_app_run(const char* path) {
    sqfs_inode inode;
    if (lookup("/AppRun", &inode) != 0) fail("%s: the image has no AppRun", path);
}

static void mount_and_run(int fd, const char* image_path, int argc, char** argv) {
    const char* name = strrchr(image_path, '/');
    char* mount_point = make_private_directory(".mount_", name ? name + 1 : image_path);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop_pipe, O_CLOEXEC) != 0) fail("pipe: %s", strerror(errno));
    pid_t app = getpid();
    pid_t server = fork();
    if (server < 0) {
        rmdir(mount_point);
        fail("fork: %s", strerror(errno));
    }
    if (server == 0) {
        close(ready[0]);
        // Holds none of the application's streams open but its errors.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            close(null);
        }
        // Terminal signals are the application's; this process ends with it.
        setpgid(0, 0);
        struct sigaction stop = {.sa_handler = on_stop};
        sigaction(SIGTERM, &stop, NULL);
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != app) {
            rmdir(mount_point);
            _exit(0);
        }
        // fsname is a mount option: a comma in the file's name would split it.
        char* fsname = strdup(image_path);
        char* options = NULL;
        if (!fsname) _exit(1);
        for (char* c = fsname; *c; ++c)
            if (*c == ',' || *c == '\\') *c = '_';
        if (asprintf(&options, "ro,fsname=%s,subtype=appimage", fsname) < 0) _exit(1);
        char* fuse_argv[] = {"appimage", "-o", options, NULL};
        struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
        struct fuse* fuse = fuse_new(&args, &kOperations, sizeof kOperations, NULL);
        if (!fuse || fuse_mount(fuse, mount_point) != 0) {
            rmdir(mount_point);
            _exit(1);
        }
        (void)!write(ready[1], "R", 1);
        close(ready[1]);
        serve(fuse, mount_point);
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    ssize_t got;
    do got = read(ready[0], &answer, 1);
    while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (got != 1 || answer != 'R') {
        waitpid(server, NULL, 0);
        rmdir(mount_point);
        fail("cannot mount %s with FUSE (without FUSE, start it with --appimage-extract-and-run)", image_path);
    }
    close(stop_pipe[0]);
    close(stop_pipe[1]);
    close(fd);
    char* app_run = NULL;
    if (asprintf(&app_run, "%s/AppRun", mount_point) < 0) fail("out of memory");
    set_environment(image_path, mount_point, argv[0]);
    char** args = app_arguments(app_run, argc, argv);
    execv(app_run, args);
    int error = errno;
    kill(server, SIGTERM);
    waitpid(server, NULL, 0);
    fail("cannot run %s: %s", app_run, strerror(error));
}

// ---- extraction ------------------------------------------------------------

// A directory on the way to what is extracted, created when first needed.
struct level {
    struct level* parent;
    const char* name;
    int fd;
    mode_t mode;
};

static bool safe_name(const char* name) {
    return name[0] && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// Opens `name` in `dirfd` as a directory, creating it; never follows a symbolic
// link, so nothing written below it can land outside the target.
static int open_directory_in(int dirfd, const char* name) {
    if (mkdirat(dirfd, name, 0700) != 0 && errno == EEXIST) {
        struct stat info;
        if (fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
            if (unlinkat(dirfd, name, 0) != 0 || mkdirat(dirfd, name, 0700) != 0) return -1;
        }
    }
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

static int ensure_level(struct level* level) {
    if (level->fd >= 0) return level->fd;
    int parent = ensure_level(level->parent);
    if (parent < 0) return -1;
    level->fd = open_directory_in(parent, level->name);
    return level->fd;
}

static void extract_file(sqfs_inode* inode, int dirfd, const char* name, const char* path) {
    if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT && errno != EISDIR)
        fail("cannot replace %s: %s", path, strerror(errno));
    int out = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) fail("cannot create %s: %s", path, strerror(errno));
    static char chunk[128 * 1024];
    uint64_t size = inode->xtra.reg.file_size;
    for (uint64_t at = 0; at < size;) {
        sqfs_off_t length = (sqfs_off_t)(size - at < sizeof chunk ? size - at : sizeof chunk);
        if (sqfs_read_range(&image_fs, inode, (sqfs_off_t)at, &length, chunk) != SQFS_OK || length <= 0)
            fail("%s: the image cannot be read", path);
        for (sqfs_off_t done = 0; done < length;) {
            ssize_t wrote = write(out, chunk + done, (size_t)(length - done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) fail("cannot write %s: %s", path, strerror(errno));
            done += wrote;
        }
        at += (uint64_t)length;
    }
    if (fchmod(out, inode->base.mode & 0777) != 0 || close(out) != 0)
        fail("cannot write %s: %s", path, strerror(errno));
}

static void extract_link(sqfs_inode* inode, int dirfd, const char* name, const char* path) {
    size_t size = 0;
    if (sqfs_readlink(&image_fs, inode, NULL, &size) != SQFS_OK) fail("%s: the image cannot be read", path);
    char* target = malloc(size + 1);
    size_t all = size + 1;
    if (!target || sqfs_readlink(&image_fs, inode, target, &all) != SQFS_OK) fail("%s: the image cannot be read", path);
    if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) fail("cannot replace %s: %s", path, strerror(errno));
    // The link is written as it stands and never followed while extracting.
    if (symlinkat(target, dirfd, name) != 0) fail("cannot create %s: %s", path, strerror(errno));
    free(target);
}

// Extracts what of directory `inode` (at `path`, "" for the root) matches
// `pattern` (everything when it is NULL, or when a directory above matched).
enum { kMaxDepth = 256 };

static void extract_directory(sqfs_inode* inode, struct level* level, const char* path, const char* pattern,
                              int depth) {
    sqfs_dir dir;
    if (sqfs_dir_open(&image_fs, inode, &dir, 0) != SQFS_OK) fail("%s: the image cannot be read", path[0] ? path : "/");
    sqfs_name name;
    sqfs_dir_entry entry;
    sqfs_dentry_init(&entry, name);
    sqfs_err status = SQFS_OK;
    while (sqfs_dir_next(&image_fs, &dir, &entry, &status)) {
        const char* entry_name = sqfs_dentry_name(&entry);
        if (!safe_name(entry_name)) fail("the image holds an unsafe name in /%s: \"%s\"", path, entry_name);
        char* child_path = NULL;
        if (asprintf(&child_path, "%s%s%s", path, path[0] ? "/" : "", entry_name) < 0) fail("out of memory");
        sqfs_inode child;
        if (sqfs_inode_get(&image_fs, &child, sqfs_dentry_inode(&entry)) != SQFS_OK)
            fail("%s: the image cannot be read", child_path);
        bool matched = !pattern || fnmatch(pattern, child_path, 0) == 0;
        if (S_ISDIR(child.base.mode)) {
            // A crafted image can make a directory its own descendant.
            if (depth >= kMaxDepth) fail("%s: directories nested deeper than %d", child_path, kMaxDepth);
            struct level below = {level, entry_name, -1, child.base.mode & 0777};
            if (matched && ensure_level(&below) < 0) fail("cannot create %s: %s", child_path, strerror(errno));
            extract_directory(&child, &below, child_path, matched ? NULL : pattern, depth + 1);
            if (below.fd >= 0) {
                fchmod(below.fd, below.mode);
                close(below.fd);
            }
        } else if (matched && (S_ISREG(child.base.mode) || S_ISLNK(child.base.mode))) {
            int dirfd = ensure_level(level);
            if (dirfd < 0) fail("cannot create the directory of %s: %s", child_path, strerror(errno));
            if (S_ISREG(child.base.mode))
                extract_file(&child, dirfd, entry_name, child_path);
            else
                extract_link(&child, dirfd, entry_name, child_path);
        }
        free(child_path);
    }
    if (status != SQFS_OK) fail("%s: the image cannot be read", path[0] ? path : "/");
}

static void extract(const char* target, const char* pattern) {
    int root = open_directory_in(AT_FDCWD, target);
    if (root < 0) fail("cannot create %s: %s", target, strerror(errno));
    sqfs_inode inode;
    if (sqfs_inode_get(&image_fs, &inode, sqfs_inode_root(&image_fs)) != SQFS_OK) fail("the image cannot be read");
    struct level top = {NULL, target, root, 0755};
    extract_directory(&inode, &top, "", pattern, 0);
    fchmod(root, 0755);
    close(root);
}

static int remove_entry(const char* path, const struct stat* info, int type, struct FTW* walk) {
    (void)info;
    (void)walk;
    // Whatever cannot be removed is left; the rest still goes.
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

static volatile pid_t running_app = 0;

static void forward_signal(int signal) {
    if (running_app > 0) kill(running_app, signal);
}

static int extract_and_run(const char* image_path, int argc, char** argv) {
    const char* name = strrchr(image_path, '/');
    char* directory = make_private_directory("appimage_extracted_", name ? name + 1 : image_path);
    extract(directory, NULL);
    char* app_run = NULL;
    if (asprintf(&app_run, "%s/AppRun", directory) < 0) fail("out of memory");
    set_environment(image_path, directory, argv[0]);
    char** args = app_arguments(app_run, argc, argv);
    struct sigaction forward = {.sa_handler = forward_signal};
    int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (size_t i = 0; i < sizeof forwarded / sizeof *forwarded; ++i) sigaction(forwarded[i], &forward, NULL);
    pid_t child = fork();
    if (child < 0) fail("fork: %s", strerror(errno));
    if (child == 0) {
        for (size_t i = 0; i < sizeof forwarded / sizeof *forwarded; ++i) signal(forwarded[i], SIG_DFL);
        execv(app_run, args);
        fprintf(stderr, "appimage: cannot run %s: %s\n", app_run, strerror(errno));
        _exit(127);
    }
    running_app = child;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    nftw(directory, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

static void usage(void) {
    puts(
        "Options of this AppImage (the rest are passed to the application):\n"
        "  --appimage-offset                 print where the SquashFS image starts\n"
        "  --appimage-extract [PATTERN]      unpack the image (or what matches PATTERN) into ./squashfs-root\n"
        "  --appimage-extract-and-run ARGS   unpack into a temporary directory, run, remove it\n"
        "  --appimage-help                   this text");
}

int main(int argc, char** argv) {
    char image_path[PATH_MAX];
    if (!realpath("/proc/self/exe", image_path)) fail("cannot find this program's file: %s", strerror(errno));
    const char* option = argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0 ? argv[1] : NULL;
    if (option && strcmp(option, "--appimage-help") == 0) {
        usage();
        return 0;
    }
    int fd = open(image_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("%s: %s", image_path, strerror(errno));
    off_t offset = image_offset(fd, image_path);
    if (option && strcmp(option, "--appimage-offset") == 0) {
        printf("%lld\n", (long long)offset);
        return 0;
    }
    open_image(fd, offset, image_path);
    if (option && strcmp(option, "--appimage-extract") == 0) {
        if (argc > 3) fail("--appimage-extract takes one pattern at most");
        extract("squashfs-root", argc == 3 ? argv[2] : NULL);
        return 0;
    }
    check_app_run(image_path);
    const char* extract_variable = getenv("APPIMAGE_EXTRACT_AND_RUN");
    if ((option && strcmp(option, "--appimage-extract-and-run") == 0) ||
        (extract_variable && strcmp(extract_variable, "1") == 0))
        return extract_and_run(image_path, argc, argv);
    if (option) fail("unknown option %s (see --appimage-help)", option);
    mount_and_run(fd, image_path, argc, argv);
    return 1;
}
