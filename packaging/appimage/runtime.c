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
// PR_SET_PDEATHSIG). Where FUSE cannot be used the image is unpacked into a
// private temporary directory and run from there instead.
//
// Mount points are never left behind: the signals that end a session arrive
// at the runtime and at the mount's server at once, so both hold them while
// anything is half done, the server waits for the unmount to be complete
// before removing the directory, and each start removes what a killed server
// of the same user left (a dead mount, an empty mount point, an unpacked
// copy nobody runs any more).
//
//   --appimage-help                   the options
//   --appimage-version                the runtime's version
//   --appimage-offset                 print where the image starts
//   --appimage-mount                  mount, print the mount point, keep it
//                                     until interrupted
//   --appimage-extract [PATTERN]      unpack into ./squashfs-root (all, or the
//                                     paths that match the shell pattern)
//   --appimage-extract-and-run ARGS   unpack into a temporary directory, run
//                                     AppRun from there, remove it (also
//                                     APPIMAGE_EXTRACT_AND_RUN=1)
#define _GNU_SOURCE

// First: its configuration header sets feature macros of its own.
#include <squashfuse.h>

#undef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31

#include <dirent.h>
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
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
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

static uint16_t le16(const unsigned char* bytes) {
    return (uint16_t)(bytes[0] | bytes[1] << 8);
}

static uint32_t le32(const unsigned char* bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

// What in a SquashFS 4 superblock contradicts itself or points outside the
// image, or NULL. The library trusts these fields; a damaged image must end
// with a message, not with a read far past the file or a huge allocation.
static const char* superblock_lie(const unsigned char* super) {
    enum { kMetadataBlock = 8192 };
    uint64_t used = le64(super + kBytesUsedAt);
    uint32_t block_size = le32(super + 12);
    uint16_t compression = le16(super + 20), block_log = le16(super + 22), ids = le16(super + 26);
    uint64_t root = le64(super + 32), id_table = le64(super + 48), inode_table = le64(super + 64),
             directory_table = le64(super + 72);
    if (le16(super + 28) != 4) return "not SquashFS version 4";
    if (block_log < 12 || block_log > 20 || block_size != UINT32_C(1) << block_log) return "block size";
    if (compression < 1 || compression > 6) return "unknown compression";
    if (le32(super + 4) == 0 || ids == 0) return "no inodes or no owners";
    if (used < kSuperblockSize || inode_table < kSuperblockSize || inode_table >= directory_table ||
        directory_table >= used || id_table < kSuperblockSize || id_table >= used)
        return "tables outside the image";
    if ((root & 0xffff) >= kMetadataBlock || inode_table + (root >> 16) >= directory_table)
        return "root directory outside the inode table";
    return NULL;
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
    if (le32(super) != kSquashfsMagic) fail("%s: no SquashFS image at offset %llu", path, (unsigned long long)offset);
    uint64_t used = le64(super + kBytesUsedAt);
    if (used > (uint64_t)info.st_size - offset)
        fail("%s: the image is cut short (%llu of %llu bytes)", path,
             (unsigned long long)((uint64_t)info.st_size - offset), (unsigned long long)used);
    const char* lie = superblock_lie(super);
    if (lie) fail("%s: the SquashFS superblock is damaged (%s)", path, lie);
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

// ---- private directories and what stale ones are left ----------------------

// The signals that end a session or a terminal's job. They are held (blocked)
// while a step must not be cut short and delivered when it is done.
static sigset_t ending_signals(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

// A directory that is removed (with what is in it) if the runtime fails.
static const char* remove_on_failure = NULL;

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

static void remove_tree(const char* path) {
    nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

static void cleanup_on_failure(void) {
    if (remove_on_failure) remove_tree(remove_on_failure);
}

static bool usable_base(const char* base, bool to_run_programs) {
    struct stat info;
    if (!base || base[0] != '/' || stat(base, &info) != 0 || !S_ISDIR(info.st_mode) || access(base, W_OK | X_OK) != 0)
        return false;
    struct statvfs fs;
    return !to_run_programs || statvfs(base, &fs) != 0 || !(fs.f_flag & ST_NOEXEC);
}

// Where private directories go: the user's runtime directory where there is
// one, else $TMPDIR, else /tmp; for an unpacked copy only a place where
// programs may run. NULL when there is none.
static const char* private_base(bool to_run_programs) {
    const char* candidates[] = {getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR"), "/tmp"};
    for (size_t i = 0; i < sizeof candidates / sizeof *candidates; ++i)
        if (usable_base(candidates[i], to_run_programs)) return candidates[i];
    return NULL;
}

// A directory only this user can enter, in `base`, locked (flock) through
// `*lock` for as long as it is in use: the lock is what tells a later start
// that the directory is not stale.
static char* make_private_directory(const char* base, const char* prefix, const char* image_name, int* lock) {
    char stem[7] = {0};
    for (int i = 0; i < 6 && image_name[i]; ++i) {
        char c = image_name[i];
        stem[i] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        char* path = NULL;
        if (asprintf(&path, "%s/%s%sXXXXXX", base, prefix, stem) < 0) fail("out of memory");
        if (!mkdtemp(path))
            fail("cannot create a directory in %s: %s (set TMPDIR to a directory you can write to)", base,
                 strerror(errno));
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        // Another start's sweep may have taken the directory in the instant
        // before it was locked: then it is gone and another is made.
        if (fd >= 0 && flock(fd, LOCK_EX) == 0 && fstat(fd, &info) == 0 && info.st_nlink > 0) {
            *lock = fd;
            return path;
        }
        if (fd >= 0) close(fd);
        free(path);
    }
    fail("cannot create a directory in %s", base);
}

enum { kFuseSuperMagic = 0x65735546 };

// Whether `point` is a FUSE mount made by this user, in this mount namespace.
static bool fuse_mount_of_mine(const char* point) {
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (!table) return false;
    char owner[32];
    snprintf(owner, sizeof owner, "user_id=%u", (unsigned)geteuid());
    char* line = NULL;
    size_t size = 0;
    bool found = false;
    while (!found && getline(&line, &size, table) > 0) {
        // id parent major:minor root MOUNT-POINT options [optional...] - TYPE SOURCE SUPER-OPTIONS
        char* field = line;
        for (int i = 0; i < 4 && field; ++i) field = strchr(field, ' ') ? strchr(field, ' ') + 1 : NULL;
        char* end = field ? strchr(field, ' ') : NULL;
        char* tail = end ? strstr(end, " - ") : NULL;
        if (!tail) continue;
        *end = '\0';
        // Octal escapes for space, tab, newline and backslash.
        char unescaped[PATH_MAX];
        size_t n = 0;
        for (const char* c = field; *c && n + 1 < sizeof unescaped; ++n) {
            if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' &&
                c[3] <= '7') {
                unescaped[n] = (char)((c[1] - '0') << 6 | (c[2] - '0') << 3 | (c[3] - '0'));
                c += 4;
            } else {
                unescaped[n] = *c++;
            }
        }
        unescaped[n] = '\0';
        char type[64], source[PATH_MAX], options[1024];
        if (strcmp(unescaped, point) != 0 || sscanf(tail, " - %63s %4095s %1023s", type, source, options) != 3)
            continue;
        if (strncmp(type, "fuse", 4) != 0) continue;
        for (char* item = strtok(options, ","); item && !found; item = strtok(NULL, ","))
            found = strcmp(item, owner) == 0;
    }
    free(line);
    fclose(table);
    return found;
}

// Detaches the mount at `point` (lazily: whatever still has files open in
// it keeps them). A user who is not root goes through fusermount3.
static void detach_mount(const char* point) {
    if (geteuid() == 0) {
        umount2(point, MNT_DETACH);
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        char* args[] = {"fusermount3", "-u", "-q", "-z", "--", (char*)point, NULL};
        execv("/usr/bin/fusermount3", args);
        execv("/bin/fusermount3", args);
        execvp("fusermount3", args);
        _exit(127);
    }
    if (child > 0)
        while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
        }
}

// Removes from `base` what this user's runtimes left behind when they were
// killed: a mount whose server is gone (it answers nothing but ENOTCONN), an
// empty mount point, an unpacked copy. A directory whose runtime still runs
// is locked and stays; so does everything of other users. Other AppImage
// runtimes use the same prefixes without the lock: a directory that is not
// a dead mount must also have the length of this runtime's names (theirs
// carry a 32-digit hash), and an empty mount point must be older than the
// moment another runtime needs between making and mounting it.
enum { kNameTail = 12, kUnmountedAge = 10 };

static void sweep_stale(const char* base) {
    char real[PATH_MAX];
    if (!realpath(base, real)) return;
    int dirfd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return;
    struct statfs base_fs;
    DIR* dir = fstatfs(dirfd, &base_fs) == 0 ? fdopendir(dirfd) : NULL;
    if (!dir) {
        close(dirfd);
        return;
    }
    static const char* const kMountPrefix = ".mount_";
    static const char* const kUnpackedPrefix = "appimage_extracted_";
    for (struct dirent* entry; (entry = readdir(dir));) {
        const char* name = entry->d_name;
        bool mount_point = strncmp(name, kMountPrefix, strlen(kMountPrefix)) == 0;
        if (!mount_point && strncmp(name, kUnpackedPrefix, strlen(kUnpackedPrefix)) != 0) continue;
        char* path = NULL;
        if (asprintf(&path, "%s/%s", real, name) < 0) break;
        struct statfs fs;
        bool dead_mount = false, plain = true;
        if (statfs(path, &fs) != 0) {
            dead_mount = plain = errno == ENOTCONN && fuse_mount_of_mine(path);
            if (dead_mount) detach_mount(path);
        } else if (fs.f_type == kFuseSuperMagic && base_fs.f_type != kFuseSuperMagic) {
            plain = false;  // a mount that is served: in use
        }
        size_t tail = strlen(name) - strlen(mount_point ? kMountPrefix : kUnpackedPrefix);
        struct stat info;
        if (plain && fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
            info.st_uid == geteuid() &&
            (dead_mount || (tail == kNameTail && (!mount_point || time(NULL) - info.st_mtime >= kUnmountedAge)))) {
            int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened;
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 &&
                opened.st_ino == info.st_ino && opened.st_dev == info.st_dev) {
                if (mount_point)
                    unlinkat(dirfd, name, AT_REMOVEDIR);  // only ever an empty one
                else
                    remove_tree(path);
            }
            if (fd >= 0) close(fd);
        }
        free(path);
    }
    closedir(dir);
}

// Sweeps `base` in a process nobody waits for, so a start never waits for it.
static void sweep_in_background(const char* base) {
    pid_t first = fork();
    if (first != 0) {
        if (first > 0)
            while (waitpid(first, NULL, 0) < 0 && errno == EINTR) {
            }
        return;
    }
    if (fork() != 0) _exit(0);
    setsid();
    if (chdir("/") != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    // A mount whose server is stopped would hold statfs for ever.
    signal(SIGALRM, SIG_DFL);
    alarm(10);
    sweep_stale(base);
    _exit(0);
}

// ---- mounting ---------------------------------------------------------------

static int stop_pipe[2] = {-1, -1};

static void on_stop(int signal) {
    (void)signal;
    int saved = errno;
    (void)!write(stop_pipe[1], "x", 1);
    errno = saved;
}

// Removes the mount point once the mount is gone. For a user who is not root
// the unmount is fusermount3's, in a process of its own: until it is done the
// directory is busy, so this waits for it and asks again now and then.
static void remove_mount_point(const char* mount_point) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (rmdir(mount_point) == 0 || errno != EBUSY) return;
        if (attempt % 50 == 49) detach_mount(mount_point);
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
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
    // Nothing may cut the unmount short now: a signal that ended libfuse's
    // wait for fusermount3 used to leave the directory behind.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, NULL);
    free(buffer.mem);
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    remove_mount_point(mount_point);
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

static int extract_and_run(const char* image_path, int argc, char** argv, const sigset_t* original_mask);

// The first line of what is readable on `fd` now, without its end.
static void first_line(int fd, char* out, size_t size) {
    size_t used = 0;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    for (ssize_t got; used + 1 < size && (got = read(fd, out + used, size - 1 - used)) > 0;) used += (size_t)got;
    out[used] = '\0';
    out[strcspn(out, "\n")] = '\0';
    if (!out[0]) snprintf(out, size, "no reason given");
}

// Mounts the image and becomes its AppRun; with `hold`, prints the mount
// point instead and keeps it until interrupted. Without FUSE the image is
// run from an unpacked copy.
static int mount_image(int fd, const char* image_path, int argc, char** argv, bool hold) {
    // Held until the application runs: a signal that comes while the mount
    // is being made is delivered then, and the server undoes what was done.
    sigset_t held = ending_signals(), original;
    if (hold) sigaddset(&held, SIGCHLD);
    sigprocmask(SIG_BLOCK, &held, &original);
    const char* base = private_base(false);
    if (!base)
        fail("no temporary directory to mount the image in ($XDG_RUNTIME_DIR, $TMPDIR, /tmp): set TMPDIR to one");
    sweep_in_background(base);
    const char* name = strrchr(image_path, '/');
    int lock = -1;
    char* mount_point = make_private_directory(base, ".mount_", name ? name + 1 : image_path, &lock);
    int ready[2], errors[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop_pipe, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        rmdir(mount_point);
        fail("pipe: %s", strerror(errno));
    }
    pid_t app = getpid();
    pid_t server = fork();
    if (server < 0) {
        rmdir(mount_point);
        fail("fork: %s", strerror(errno));
    }
    if (server == 0) {
        close(ready[0]);
        close(errors[0]);
        // Holds none of the application's streams open but its errors.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            close(null);
        }
        // Terminal signals are the application's; this process ends with it.
        // A restarted call is never cut short by the stop signal.
        setpgid(0, 0);
        struct sigaction stop = {.sa_handler = on_stop, .sa_flags = SA_RESTART};
        sigaction(SIGTERM, &stop, NULL);
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        sigprocmask(SIG_SETMASK, &original, NULL);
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
        // libfuse and fusermount3 say on stderr why a mount fails: the
        // runtime reads it and says it in a line of its own.
        int saved_stderr = dup(STDERR_FILENO);
        dup2(errors[1], STDERR_FILENO);
        struct fuse* fuse = fuse_new(&args, &kOperations, sizeof kOperations, NULL);
        if (!fuse || fuse_mount(fuse, mount_point) != 0) {
            rmdir(mount_point);
            _exit(1);
        }
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
        close(errors[1]);
        (void)!write(ready[1], "R", 1);
        close(ready[1]);
        serve(fuse, mount_point);
        _exit(0);
    }
    close(ready[1]);
    close(errors[1]);
    char answer = 0;
    ssize_t got;
    do got = read(ready[0], &answer, 1);
    while (got < 0 && errno == EINTR);
    close(ready[0]);
    close(stop_pipe[0]);
    close(stop_pipe[1]);
    if (got != 1 || answer != 'R') {
        while (waitpid(server, NULL, 0) < 0 && errno == EINTR) {
        }
        char reason[512];
        first_line(errors[0], reason, sizeof reason);
        close(errors[0]);
        rmdir(mount_point);
        close(lock);
        if (hold) fail("cannot mount %s with FUSE: %s", image_path, reason);
        fprintf(stderr, "appimage: FUSE cannot be used here (%s); running from an unpacked copy instead\n", reason);
        return extract_and_run(image_path, argc, argv, &original);
    }
    close(errors[0]);
    if (hold) {
        close(lock);
        printf("%s\n", mount_point);
        fflush(stdout);
        // Until interrupted, or until the mount's server has gone.
        int signal = 0;
        sigset_t wake = ending_signals();
        sigaddset(&wake, SIGCHLD);
        while (sigwait(&wake, &signal) == 0 && signal == SIGCHLD && waitpid(server, NULL, WNOHANG) == 0) {
        }
        if (signal != SIGCHLD) {
            kill(server, SIGTERM);
            while (waitpid(server, NULL, 0) < 0 && errno == EINTR) {
            }
        }
        return 0;
    }
    close(fd);
    char* app_run = NULL;
    if (asprintf(&app_run, "%s/AppRun", mount_point) < 0) fail("out of memory");
    set_environment(image_path, mount_point, argv[0]);
    char** args = app_arguments(app_run, argc, argv);
    sigprocmask(SIG_SETMASK, &original, NULL);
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
    if (mkdirat(dirfd, name, 0700) != 0) {
        if (errno != EEXIST) return -1;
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

// Set by a signal that ends an unpacking run: the unpacking stops there.
static volatile sig_atomic_t ending_signal = 0;

static void extract_file(sqfs_inode* inode, int dirfd, const char* name, const char* path) {
    if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT && errno != EISDIR)
        fail("cannot replace %s: %s", path, strerror(errno));
    int out = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) fail("cannot create %s: %s", path, strerror(errno));
    static char chunk[128 * 1024];
    uint64_t size = inode->xtra.reg.file_size;
    for (uint64_t at = 0; at < size && !ending_signal;) {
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
// `pattern` (everything when it is NULL, or when a directory above matched);
// returns how many entries matched.
enum { kMaxDepth = 256 };

static unsigned long extract_directory(sqfs_inode* inode, struct level* level, const char* path, const char* pattern,
                                       int depth) {
    unsigned long matches = 0;
    sqfs_dir dir;
    if (sqfs_dir_open(&image_fs, inode, &dir, 0) != SQFS_OK) fail("%s: the image cannot be read", path[0] ? path : "/");
    sqfs_name name;
    sqfs_dir_entry entry;
    sqfs_dentry_init(&entry, name);
    sqfs_err status = SQFS_OK;
    while (!ending_signal && sqfs_dir_next(&image_fs, &dir, &entry, &status)) {
        const char* entry_name = sqfs_dentry_name(&entry);
        if (!safe_name(entry_name)) fail("the image holds an unsafe name in /%s: \"%s\"", path, entry_name);
        char* child_path = NULL;
        if (asprintf(&child_path, "%s%s%s", path, path[0] ? "/" : "", entry_name) < 0) fail("out of memory");
        sqfs_inode child;
        if (sqfs_inode_get(&image_fs, &child, sqfs_dentry_inode(&entry)) != SQFS_OK)
            fail("%s: the image cannot be read", child_path);
        bool matched = !pattern || fnmatch(pattern, child_path, 0) == 0;
        if (matched) ++matches;
        if (S_ISDIR(child.base.mode)) {
            // A crafted image can make a directory its own descendant.
            if (depth >= kMaxDepth) fail("%s: directories nested deeper than %d", child_path, kMaxDepth);
            struct level below = {level, entry_name, -1, child.base.mode & 0777};
            if (matched && ensure_level(&below) < 0) fail("cannot create %s: %s", child_path, strerror(errno));
            matches += extract_directory(&child, &below, child_path, matched ? NULL : pattern, depth + 1);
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
    return matches;
}

// Unpacks into `target`, all or what matches `pattern`; returns how many
// entries matched.
static unsigned long extract(const char* target, const char* pattern) {
    int root = open_directory_in(AT_FDCWD, target);
    if (root < 0) {
        int error = errno;
        fail("cannot create %s: %s%s", target, strerror(error),
             error == EROFS || error == EACCES ? " (run it from a directory you can write to)" : "");
    }
    sqfs_inode inode;
    if (sqfs_inode_get(&image_fs, &inode, sqfs_inode_root(&image_fs)) != SQFS_OK) fail("the image cannot be read");
    struct level top = {NULL, target, root, 0755};
    unsigned long matches = extract_directory(&inode, &top, "", pattern, 0);
    fchmod(root, 0755);
    close(root);
    return matches;
}

static volatile pid_t running_app = 0;

static void forward_signal(int signal) {
    if (running_app > 0)
        kill(running_app, signal);
    else
        ending_signal = signal;
}

// Unpacks the image into a private temporary directory, runs AppRun from
// there as a child, and removes the directory when it ends. Signals that end
// it are passed on to the application; one that comes while unpacking ends
// the unpacking. The caller's signal mask is `original_mask` (the ending
// signals may be held on entry).
static int extract_and_run(const char* image_path, int argc, char** argv, const sigset_t* original_mask) {
    sigset_t ending = ending_signals();
    sigprocmask(SIG_BLOCK, &ending, NULL);
    struct sigaction forward = {.sa_handler = forward_signal, .sa_flags = SA_RESTART};
    int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (size_t i = 0; i < sizeof forwarded / sizeof *forwarded; ++i) sigaction(forwarded[i], &forward, NULL);
    const char* base = private_base(true);
    if (!base)
        fail(
            "no temporary directory where programs may run ($XDG_RUNTIME_DIR, $TMPDIR and /tmp are missing, "
            "read-only or mounted noexec): set TMPDIR to a writable directory on a filesystem without noexec");
    sweep_in_background(base);
    const char* name = strrchr(image_path, '/');
    int lock = -1;
    char* directory = make_private_directory(base, "appimage_extracted_", name ? name + 1 : image_path, &lock);
    remove_on_failure = directory;
    atexit(cleanup_on_failure);
    sigprocmask(SIG_SETMASK, original_mask, NULL);
    extract(directory, NULL);
    sigprocmask(SIG_BLOCK, &ending, NULL);
    if (ending_signal) {
        remove_tree(directory);
        remove_on_failure = NULL;
        return 128 + ending_signal;
    }
    char* app_run = NULL;
    if (asprintf(&app_run, "%s/AppRun", directory) < 0) fail("out of memory");
    set_environment(image_path, directory, argv[0]);
    char** args = app_arguments(app_run, argc, argv);
    pid_t child = fork();
    if (child < 0) fail("fork: %s", strerror(errno));
    if (child == 0) {
        for (size_t i = 0; i < sizeof forwarded / sizeof *forwarded; ++i) signal(forwarded[i], SIG_DFL);
        sigprocmask(SIG_SETMASK, original_mask, NULL);
        execv(app_run, args);
        fprintf(stderr, "appimage: cannot run %s: %s\n", app_run, strerror(errno));
        _exit(127);
    }
    running_app = child;
    sigprocmask(SIG_SETMASK, original_mask, NULL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    remove_tree(directory);
    remove_on_failure = NULL;
    close(lock);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

static void usage(void) {
    puts(
        "Options of this AppImage (the rest are passed to the application):\n"
        "  --appimage-help                   this text\n"
        "  --appimage-version                print the version of this AppImage's runtime\n"
        "  --appimage-offset                 print where the SquashFS image starts\n"
        "  --appimage-mount                  mount the image, print where, keep it until interrupted\n"
        "  --appimage-extract [PATTERN]      unpack the image (or what matches PATTERN) into ./squashfs-root\n"
        "  --appimage-extract-and-run ARGS   unpack into a temporary directory, run, remove it\n"
        "                                    (also APPIMAGE_EXTRACT_AND_RUN=1; done by itself without FUSE)");
}

#ifndef QUILLMET_RUNTIME_VERSION
#define QUILLMET_RUNTIME_VERSION "unknown"
#endif

static bool is_option(const char* option, const char* name) {
    return option && strcmp(option, name) == 0;
}

int main(int argc, char** argv) {
    char image_path[PATH_MAX];
    if (!realpath("/proc/self/exe", image_path)) fail("cannot find this program's file: %s", strerror(errno));
    const char* option = argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0 ? argv[1] : NULL;
    if (is_option(option, "--appimage-help")) {
        usage();
        return 0;
    }
    if (is_option(option, "--appimage-version")) {
        printf("Quillmet AppImage runtime %s (AppImage type 2, SquashFS through FUSE 3)\n", QUILLMET_RUNTIME_VERSION);
        return 0;
    }
    int fd = open(image_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("%s: %s", image_path, strerror(errno));
    off_t offset = image_offset(fd, image_path);
    if (is_option(option, "--appimage-offset")) {
        printf("%lld\n", (long long)offset);
        return 0;
    }
    open_image(fd, offset, image_path);
    if (is_option(option, "--appimage-extract")) {
        if (argc > 3) fail("--appimage-extract takes one pattern at most");
        const char* pattern = argc == 3 ? argv[2] : NULL;
        bool existed = access("squashfs-root", F_OK) == 0;
        if (extract("squashfs-root", pattern) == 0 && pattern) {
            if (!existed) rmdir("squashfs-root");
            fail("nothing in the image matches \"%s\" (see --appimage-extract with no pattern, or unsquashfs -l)",
                 pattern);
        }
        return 0;
    }
    if (is_option(option, "--appimage-mount")) {
        if (argc > 2) fail("--appimage-mount takes no arguments");
        return mount_image(fd, image_path, argc, argv, true);
    }
    check_app_run(image_path);
    const char* extract_variable = getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (is_option(option, "--appimage-extract-and-run") || (extract_variable && strcmp(extract_variable, "1") == 0)) {
        sigset_t mask;
        sigprocmask(SIG_SETMASK, NULL, &mask);
        return extract_and_run(image_path, argc, argv, &mask);
    }
    if (option) fail("unknown option %s (see --appimage-help)", option);
    return mount_image(fd, image_path, argc, argv, false);
}
