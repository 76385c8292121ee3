/* The plain-C native layer: operating-system services behind plain values, caller-owned buffers
 * and integer status codes. One implementation per platform, chosen by the build. */
#ifndef FENRA_NATIVE_H_
#define FENRA_NATIVE_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Process information (process snapshots, executables, a user's processes) ---- */

/* Size of the buffer FenraProcessExecutablePath writes into. */
#define FENRA_PROCESS_PATH_MAX_SIZE 4096

/* Start time of a process as whole seconds and microseconds. On this build the time is relative
 * to boot, so it stays the same for the life of the process even if the wall clock is stepped.
 * Returns 0, ESRCH when no such process exists (a zombie counts as gone), EPROTO when the
 * process record cannot be parsed, or another error number. */
int FenraReadProcessStartTime(int pid, uint64_t* seconds, uint64_t* microseconds);

/* Writes the NUL-terminated path of the executable the process was started from into `buffer`
 * (FENRA_PROCESS_PATH_MAX_SIZE bytes). Returns true when a path was written; otherwise false with
 * errno set: ESRCH or ENOENT when the process is gone, EACCES when the system refuses to show
 * the path (on this build: a process that is not dumpable, such as one that changed its
 * credentials), ENAMETOOLONG when the path does not fit, or another error number. */
bool FenraProcessExecutablePath(int pid, char* buffer);

/* Writes the pids of the processes whose effective user id is `uid` into `buffer`, whose size is
 * `buffer_size` bytes. Returns the number of bytes written; a full buffer means the list may be
 * incomplete. Returns -1 (errno set) on failure. */
int FenraListUserProcesses(unsigned int uid, int32_t* buffer, int buffer_size);

/* The time of the last boot in whole seconds since the Unix epoch: the origin of the start times
 * above. Returns 0, EPROTO when the system does not report it readably, or another error number. */
int FenraReadBootTime(uint64_t* seconds);

/* ---- Durable storage (operation store, launch records) ---- */

/* Flushes a file or directory descriptor to stable storage, as fully as the platform allows.
 * Returns 0 or an error number. */
int FenraFullSync(int fd);

/* ---- Recovery authority ---- */

/* Credentials of the peer of a connected local stream socket: its process id and effective user
 * id as the system recorded them for the connection. Returns 0 or an error number. */
int FenraRecoveryPeerCredentials(int fd, int64_t* pid, uint32_t* euid);

/* ---- Installed application bundle verification (appbundle) ---- */

/* Examines the application bundle at bundle_path and reports whether its Info.plist names the
 * given bundle identifier (CFBundleIdentifier), version (CFBundleShortVersionString) and
 * executable (CFBundleExecutable), and whether Contents/MacOS/<executable_name> is a regular
 * file, not a symbolic link, that the caller may execute. All four arguments are NUL-terminated
 * UTF-8 strings.
 *   1   the bundle matches;
 *   0   it does not match, is not an application bundle, or an argument is missing;
 *   -1  (any other value) the bundle could not be examined: the application query failed, the
 *       Info.plist could not be read, or the executable's status query failed.
 * Keeps nothing between calls; safe to call from any thread. */
int FenraInstalledApplicationMatchStatus(const char* bundle_path, const char* bundle_identifier,
                                         const char* version, const char* executable_name);

/* True when dictionary, a property-list dictionary handle of this build's property-list reader
 * (a libplist plist_t), holds a string value under key that equals expected exactly. False for a
 * missing dictionary, key or expected value, a value of another type, or a different string. */
bool FenraStringValueMatches(const void* dictionary, const char* key, const char* expected);

/* ---- Health check: peer credentials of the health socket ---- */

/* Reads the process id and effective user id of the peer of the connected unix-domain stream
 * socket fd, as the kernel recorded them when the peer connected. Returns 0, or an error number
 * (EPROTO when the kernel's answer has an unexpected size). */
int FenraHealthPeerCredentials(int fd, int32_t* pid, uint32_t* uid);

#ifdef __cplusplus
}
#endif

#endif /* FENRA_NATIVE_H_ */
