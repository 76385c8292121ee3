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

/* The effective group id of the peer of a connected local stream socket when it connected.
 * Returns 0 or an error number. */
int FenraRecoveryPeerGroup(int fd, uint32_t* egid);

/* A handle on the peer process of a connected local stream socket, taken by the system when the
 * peer connected, so that it keeps naming that process even after its process id is reused:
 * *handle is a descriptor the caller closes. Returns 0, ENOPROTOOPT when the system cannot give
 * one, or another error number. */
int FenraRecoveryPeerProcessHandle(int fd, int* handle);

/* Whether the process behind a handle of FenraRecoveryPeerProcessHandle still holds process id
 * pid: 0 when it does, ESRCH when it has ended (pid may name another process by now) or never had
 * that id, or another error number. */
int FenraRecoveryProcessHandleHolds(int handle, int64_t pid);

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

/* ---- Service registration (brenvik) ----
 *
 * This build's service management: a registry directory owned by root (a build setting) that
 * holds a drop box where any user may file a registration request and an approved area that only
 * root may write. A service is named by its property-list file, looked up in the provider bundle
 * that contains the running program (Contents/Library/LaunchDaemons/<plist_name>). */

/* The error record a refused operation fills. domain and message are NUL-terminated UTF-8 on the
 * heap (either may be NULL); FenraServiceErrorFree releases them. */
typedef struct FenraServiceError {
  char* domain;
  long code;
  char* message;
} FenraServiceError;

/* The registry's own error object on this build: what FenraSetServiceError copies from. */
typedef struct FenraServiceRegistryError {
  const char* domain;
  long code;
  const char* message;
} FenraServiceRegistryError;

/* The status of the service: 0 not registered, 1 enabled, 2 requires approval, 3 not found
 * (no launch-daemon property list with a Label under that name in the provider bundle), -1 the
 * registry is unavailable (missing, or its owner or modes are wrong). */
long FenraServiceStatus(const char* plist_name);

/* Registers the service: as an ordinary user, files the caller's request for approval; as root,
 * approves at once. Returns 1, or 0 with *error filled. */
int FenraServiceRegister(const char* plist_name, FenraServiceError* error);

/* Unregisters the service: as an ordinary user, withdraws the caller's request; as root, removes
 * the approval. Returns 1, or 0 with *error filled. */
int FenraServiceUnregister(const char* plist_name, FenraServiceError* error);

/* There is no login-items settings pane on this build: opens nothing and returns 1. */
int FenraServiceOpenSystemSettingsLoginItems(void);

/* Fills *error from framework_error, a FenraServiceRegistryError on this build (may be NULL):
 * copies of its domain and message when they are UTF-8 (else NULL) and its code; without an
 * error object, the product's own domain, code 1 and a fixed message. */
void FenraSetServiceError(const void* framework_error, FenraServiceError* error);

/* Frees domain and message and sets both to NULL. */
void FenraServiceErrorFree(FenraServiceError* error);

/* Size of the buffer that receives an approval record, its terminating NUL included. */
#define FENRA_SERVICE_APPROVAL_MAX_SIZE 4097

/* Administration, root only: creates the registry directory with its owner and modes (nothing
 * to do when it is already right); approves the service plist_name as the installed provider
 * bundle's own property list (root's alone) defines it, when a pending request names that
 * definition, and writes the approval record (compact JSON {"label","plistDigest"}, NUL-terminated)
 * into approval, FENRA_SERVICE_APPROVAL_MAX_SIZE bytes; revokes the approval and drops pending
 * requests. Each returns 1, or 0 with *error filled. */
int FenraServiceRegistryCreate(FenraServiceError* error);
int FenraServiceRegistryApprove(const char* plist_name, char* approval, FenraServiceError* error);
int FenraServiceRegistryRevoke(const char* plist_name, FenraServiceError* error);
/* ---- Launching an application bundle (workspace) ---- */

/* Result codes of FenraLaunchApplication. */
#define FENRA_LAUNCH_OK 0                /* launched; *pid holds the main process id */
#define FENRA_LAUNCH_INVALID_ARGUMENTS 1 /* missing path or pid, timeout <= 0, partial updater texts, bad text */
#define FENRA_LAUNCH_NO_MEMORY 2         /* the completion state or its semaphore could not be made */
#define FENRA_LAUNCH_SERVICE_ERROR 3     /* the launch service reported an error or no application */
#define FENRA_LAUNCH_OTHER_BUNDLE 4      /* the reported application is not the requested bundle */
#define FENRA_LAUNCH_INVALID_PID 5       /* the reported application's pid is not positive */
#define FENRA_LAUNCH_TIMED_OUT 6         /* no completion within the timeout */

/* Launches the application bundle at application_path as a new instance, detached from the
 * caller. With health_endpoint, operation_id and request_digest (all three or none, NUL-terminated
 * UTF-8) the application receives the three updater arguments, otherwise none. Waits at most
 * timeout_ms milliseconds for the launch service's completion; a completion that arrives later
 * and names the requested bundle has its application force-terminated, so no untracked instance
 * is left. Returns one of the codes above; *pid is written only with FENRA_LAUNCH_OK. */
int FenraLaunchApplication(const char* application_path, const char* health_endpoint, const char* operation_id,
                           const char* request_digest, int64_t timeout_ms, int* pid);

#ifdef __cplusplus
}
#endif

#endif /* FENRA_NATIVE_H_ */
