#include "native/linux/service_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "builddescription/build_settings.h"
#include "native/fenra_native.h"
#include "strictjson/strictjson.h"

namespace serviceregistry {

namespace {

constexpr size_t maxPlistBytes = 1 << 20;
constexpr size_t maxRecordBytes = maxApprovalRecordBytes;
constexpr size_t maxLabelBytes = 512;
constexpr size_t maxNameBytes = 200;
constexpr int recordDepth = 2;
constexpr const char* requestsDir = "requests";
constexpr const char* approvedDir = "approved";
constexpr mode_t registryMode = 0755;
constexpr mode_t requestsMode = 01777;
constexpr mode_t approvedMode = 0755;

struct requestRecord {
  std::string Label;
  std::string PlistDigest;
  uint32_t UID = 0;
};

constexpr auto JSONFields(const requestRecord*) {
  using strictjson::Field;
  using R = requestRecord;
  return strictjson::Fields(Field("label", &R::Label), Field("plistDigest", &R::PlistDigest), Field("uid", &R::UID));
}

struct approvalRecord {
  std::string Label;
  std::string PlistDigest;
};

constexpr auto JSONFields(const approvalRecord*) {
  using strictjson::Field;
  using R = approvalRecord;
  return strictjson::Fields(Field("label", &R::Label), Field("plistDigest", &R::PlistDigest));
}

std::optional<Failure> failure(long code, std::string message) { return Failure{code, std::move(message)}; }

std::optional<Failure> unavailable() { return failure(errorUnavailable, "the service registry is unavailable"); }

std::optional<Failure> writeFailed(const char* what, int err) {
  return failure(errorWriteFailed, std::string("the service registry could not be written: ") + what + ": " +
                                       std::strerror(err));
}

// A name that can only ever name one entry of a registry directory.
bool validName(std::string_view name) {
  return !name.empty() && name.size() <= maxNameBytes && name[0] != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool validDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

constexpr size_t requestSuffixBytes = 8;

// A fresh request entry name: "<uid>.<plist name>.<16 random hexadecimal digits>". The random part
// keeps anyone from taking a user's entry name before the user files it.
std::optional<std::string> newRequestName(unsigned uid, std::string_view plistName) {
  uint8_t suffix[requestSuffixBytes];
  if (base::RandomFill(suffix, sizeof suffix)) return std::nullopt;
  return base::Utoa(uid) + "." + std::string(plistName) + "." +
         base::HexEncode(std::string_view(reinterpret_cast<const char*>(suffix), sizeof suffix));
}

// A file read whole through a descriptor that is the examined file: no symbolic link followed,
// regular, at most `limit` bytes. err is 0 or the error number (EINVAL: not a regular file,
// EFBIG: too large).
struct readFile {
  int err = 0;
  struct stat st {};
  std::string bytes;
};

readFile readEntry(int dirfd, const std::string& name, size_t limit) {
  readFile out;
  base::UniqueFd fd(base::RetryEintr(
      [&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (!fd) {
    out.err = errno;
    return out;
  }
  if (::fstat(fd.get(), &out.st) != 0) {
    out.err = errno;
    return out;
  }
  if (!S_ISREG(out.st.st_mode)) {
    out.err = EINVAL;
    return out;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) {
      out.err = errno;
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
    if (out.bytes.size() > limit) {
      out.err = EFBIG;
      return out;
    }
  }
  return out;
}

base::UniqueFd openDirectory(int dirfd, const char* name, int flags) {
  return base::UniqueFd(base::RetryEintr(
      [&] { return ::openat(dirfd, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

bool rootOwnedDirectory(int fd, mode_t exactMode) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == exactMode;
}

// The three directories of a registry, held open (as paths: an ordinary user may not read the
// drop box) after their owner and modes were checked.
struct registry {
  base::UniqueFd root;
  base::UniqueFd requests;
  base::UniqueFd approved;
};

std::optional<registry> openRegistry(const std::string& path) {
  registry r;
  r.root = openDirectory(AT_FDCWD, path.c_str(), O_PATH);
  if (!r.root || !rootOwnedDirectory(r.root.get(), registryMode)) return std::nullopt;
  r.requests = openDirectory(r.root.get(), requestsDir, O_PATH);
  if (!r.requests || !rootOwnedDirectory(r.requests.get(), requestsMode)) return std::nullopt;
  r.approved = openDirectory(r.root.get(), approvedDir, O_PATH);
  if (!r.approved || !rootOwnedDirectory(r.approved.get(), approvedMode)) return std::nullopt;
  return r;
}

// The approval of a service: none, valid, or a broken entry (which only root could have put
// there, so the registry as a whole is not to be trusted).
enum class approvalState { absent, valid, broken };

approvalState readApproval(const registry& r, std::string_view plistName, approvalRecord& out) {
  readFile f = readEntry(r.approved.get(), std::string(plistName), maxRecordBytes);
  if (f.err == ENOENT) return approvalState::absent;
  if (f.err != 0 || f.st.st_uid != 0 || (f.st.st_mode & 022) != 0 || f.st.st_nlink != 1) return approvalState::broken;
  if (strictjson::Decode(f.bytes, &out, recordDepth) || out.Label.empty() || !validDigest(out.PlistDigest)) {
    return approvalState::broken;
  }
  return approvalState::valid;
}

// A request entry counts only when it is a regular file owned by the uid its name and its content
// give, and that uid is not root's (root approves at once and never files a request). Only its
// owner can have written it, so a further link that someone else made changes nothing.
std::optional<requestRecord> readRequest(int requestsFd, const std::string& entry, unsigned uid) {
  if (uid == 0) return std::nullopt;
  readFile f = readEntry(requestsFd, entry, maxRecordBytes);
  if (f.err != 0 || f.st.st_uid != uid) return std::nullopt;
  requestRecord record;
  if (strictjson::Decode(f.bytes, &record, recordDepth) || record.UID != uid || record.Label.empty() ||
      !validDigest(record.PlistDigest)) {
    return std::nullopt;
  }
  return record;
}

bool matches(const std::string& label, const std::string& digest, const ServiceDefinition& service) {
  return label == service.label && digest == service.plistDigest;
}

// Writes `bytes` to a fresh temporary entry of dirfd and renames it over `name`. The temporary
// entry is removed on every failure.
std::optional<Failure> replaceEntry(int dirfd, const std::string& name, const std::string& bytes, mode_t mode) {
  std::string tmp;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    uint8_t suffix[8];
    if (base::RandomFill(suffix, sizeof suffix)) return writeFailed("random", EIO);
    tmp = "." + name + "." + base::HexEncode(std::string_view(reinterpret_cast<const char*>(suffix), sizeof suffix));
    fd.Reset(base::RetryEintr([&] {
      return ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }));
    if (!fd && errno != EEXIST) return writeFailed("create", errno);
  }
  if (!fd) return writeFailed("create", EEXIST);
  base::ScopeGuard removeTemporary([&] { (void)::unlinkat(dirfd, tmp.c_str(), 0); });
  if (::fchmod(fd.get(), mode) != 0) return writeFailed("chmod", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = base::RetryEintr([&] { return ::write(fd.get(), bytes.data() + done, bytes.size() - done); });
    if (n <= 0) return writeFailed("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (int err = FenraFullSync(fd.get()); err != 0) return writeFailed("sync", err);
  if (base::Error err = fd.Close()) return writeFailed("close", base::ErrnoOf(err) ? base::ErrnoOf(err) : EIO);
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return writeFailed("rename", errno);
  removeTemporary.Dismiss();
  return std::nullopt;
}

// Flushes a directory held as a path by reopening it for reading (root only; best effort for
// others, whose rename is already durable once the file itself is flushed and the system syncs).
void syncDirectory(int dirfd) {
  base::UniqueFd fd = openDirectory(dirfd, ".", O_RDONLY);
  if (fd) (void)FenraFullSync(fd.get());
}

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

bool nonEmptyString(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return false;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text != nullptr && length > 0;
}

// A launch daemon names itself and what it runs: a program, a program inside the bundle, or an
// argument vector of strings.
bool launchDaemonDefinition(plist_t dict, std::string& label) {
  plist_t labelNode = plist_dict_get_item(dict, "Label");
  if (!nonEmptyString(labelNode)) return false;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(labelNode, &length);
  label.assign(text, length);
  // Bounded so that every record naming the label stays within maxRecordBytes, escapes included.
  if (label.size() > maxLabelBytes || !base::IsValidUTF8(label) || label.find('\0') != std::string::npos) {
    return false;
  }
  if (nonEmptyString(plist_dict_get_item(dict, "Program")) || nonEmptyString(plist_dict_get_item(dict, "BundleProgram"))) {
    return true;
  }
  plist_t args = plist_dict_get_item(dict, "ProgramArguments");
  if (args == nullptr || plist_get_node_type(args) != PLIST_ARRAY || plist_array_get_size(args) == 0) return false;
  for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
    if (!nonEmptyString(plist_array_get_item(args, i))) return false;
  }
  return true;
}

// The property-list name and uid of a request entry name (see newRequestName); empty when the name
// is not one.
std::string_view nameOfRequest(std::string_view entry, unsigned& uid) {
  const size_t dot = entry.find('.');
  const size_t last = entry.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || last <= dot + 1) return {};
  const std::string_view digits = entry.substr(0, dot);
  // The canonical decimal form only.
  if (digits.size() > 1 && digits[0] == '0') return {};
  const std::optional<uint64_t> parsed = base::ParseUint64(digits);
  if (!parsed || *parsed > UINT32_MAX) return {};
  const std::string_view suffix = entry.substr(last + 1);
  if (suffix.size() != 2 * requestSuffixBytes) return {};
  for (char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  uid = static_cast<unsigned>(*parsed);
  return entry.substr(dot + 1, last - dot - 1);
}

// The request entries for a service, by entry name with the uid the name gives. Everyone may list
// the drop box; whose an entry is, its owner and content tell (readRequest).
std::optional<std::vector<std::pair<std::string, unsigned>>> requestEntries(const registry& r,
                                                                             std::string_view plistName) {
  base::UniqueFd fd = openDirectory(r.requests.get(), ".", O_RDONLY);
  if (!fd) return std::nullopt;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::nullopt;
  fd.Release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::pair<std::string, unsigned>> out;
  while (struct dirent* e = ::readdir(dir)) {
    unsigned uid = 0;
    const std::string_view entry(e->d_name);
    if (!entry.empty() && entry[0] != '.' && nameOfRequest(entry, uid) == plistName) out.emplace_back(entry, uid);
  }
  return out;
}

// The entries of the drop box for a service that the user owns (by the owner of the entry itself,
// not by its name alone).
std::vector<std::string> ownRequestEntries(const registry& r, unsigned uid, std::string_view plistName) {
  std::vector<std::string> own;
  const auto entries = requestEntries(r, plistName);
  if (!entries) return own;
  for (const auto& [entry, named] : *entries) {
    struct stat st {};
    if (named == uid && ::fstatat(r.requests.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == uid) {
      own.push_back(entry);
    }
  }
  return own;
}

// Whether a file or directory is root's alone: owned by root, writable by nobody else.
bool rootsOwn(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// The launch-daemon definition <bundle>/Contents/Library/LaunchDaemons/<plistName>. With
// `installed`, the directory and the property list must be root's alone.
std::optional<ServiceDefinition> lookUpIn(const std::string& bundle, std::string_view plistName, bool installed) {
  if (!validName(plistName)) return std::nullopt;
  base::UniqueFd daemons(base::RetryEintr([&] {
    return ::open((bundle + "/Contents/Library/LaunchDaemons").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }));
  if (!daemons) return std::nullopt;
  struct stat dirStat {};
  if (installed && (::fstat(daemons.get(), &dirStat) != 0 || !rootsOwn(dirStat))) return std::nullopt;
  readFile f = readEntry(daemons.get(), std::string(plistName), maxPlistBytes);
  if (f.err != 0 || f.bytes.empty() || (installed && !rootsOwn(f.st))) return std::nullopt;
  plist_t parsed = nullptr;
  plist_from_memory(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), &parsed);
  const std::unique_ptr<void, PlistFree> root(parsed);
  ServiceDefinition service;
  if (!root || plist_get_node_type(parsed) != PLIST_DICT || !launchDaemonDefinition(parsed, service.label)) {
    return std::nullopt;
  }
  service.plistDigest = base::Sha256Hex(f.bytes);
  return service;
}

}  // namespace

std::optional<ServiceDefinition> LookUpService(const std::string& executable, std::string_view plistName) {
  if (!validName(plistName) || !base::IsAbsolutePath(executable)) return std::nullopt;
  const std::string macOS = base::DirName(executable);
  const std::string contents = base::DirName(macOS);
  const std::string bundle = base::BaseName(base::DirName(contents));
  if (base::BaseName(macOS) != "MacOS" || base::BaseName(contents) != "Contents" || bundle.size() <= 4 ||
      bundle.compare(bundle.size() - 4, 4, ".app") != 0) {
    return std::nullopt;
  }
  return lookUpIn(base::DirName(contents), plistName, false);
}

std::string ApprovalRecord(const ServiceDefinition& service) {
  return strictjson::Encode(approvalRecord{service.label, service.plistDigest});
}

long Status(const Caller& caller, std::string_view plistName) {
  const std::optional<ServiceDefinition> service = LookUpService(caller.executable, plistName);
  if (!service) return statusNotFound;
  const std::optional<registry> r = openRegistry(caller.registry);
  if (!r) return statusUnavailable;
  approvalRecord approval;
  switch (readApproval(*r, plistName, approval)) {
    case approvalState::broken:
      return statusUnavailable;
    case approvalState::valid:
      if (matches(approval.Label, approval.PlistDigest, *service)) return statusEnabled;
      break;
    case approvalState::absent:
      break;
  }
  if (caller.uid != 0) {
    for (const std::string& entry : ownRequestEntries(*r, caller.uid, plistName)) {
      const std::optional<requestRecord> request = readRequest(r->requests.get(), entry, caller.uid);
      if (request && matches(request->Label, request->PlistDigest, *service)) return statusRequiresApproval;
    }
  }
  return statusNotRegistered;
}

std::optional<Failure> Register(const Caller& caller, std::string_view plistName) {
  const std::optional<ServiceDefinition> service = LookUpService(caller.executable, plistName);
  if (!service) {
    return failure(errorServiceNotFound, "the service's property list was not found in the provider bundle");
  }
  if (caller.uid == 0) {
    if (std::optional<Failure> f = Create(caller.registry)) return f;
  }
  const std::optional<registry> r = openRegistry(caller.registry);
  if (!r) return unavailable();
  approvalRecord approval;
  const approvalState state = readApproval(*r, plistName, approval);
  if (state == approvalState::broken) return unavailable();
  if (caller.uid == 0) {
    // Root approves at once.
    if (std::optional<Failure> f = replaceEntry(r->approved.get(), std::string(plistName), ApprovalRecord(*service), 0644)) {
      return f;
    }
    syncDirectory(r->approved.get());
    return std::nullopt;
  }
  if (state == approvalState::valid && matches(approval.Label, approval.PlistDigest, *service)) return std::nullopt;
  // The user's one request: an entry of theirs is replaced, else a fresh name is taken. Entries of
  // others, whatever their names, are never in the way.
  std::vector<std::string> own = ownRequestEntries(*r, caller.uid, plistName);
  std::optional<std::string> name = own.empty() ? newRequestName(caller.uid, plistName) : own.front();
  if (!name) return writeFailed("random", EIO);
  const std::string bytes = strictjson::Encode(requestRecord{service->label, service->plistDigest, caller.uid});
  if (std::optional<Failure> f = replaceEntry(r->requests.get(), *name, bytes, 0600)) return f;
  for (size_t i = 1; i < own.size(); ++i) (void)::unlinkat(r->requests.get(), own[i].c_str(), 0);
  return std::nullopt;
}

std::optional<Failure> Unregister(const Caller& caller, std::string_view plistName) {
  if (!validName(plistName)) return failure(errorInvalidName, "the property-list name is invalid");
  const std::optional<registry> r = openRegistry(caller.registry);
  if (!r) return unavailable();
  if (caller.uid == 0) {
    if (::unlinkat(r->approved.get(), std::string(plistName).c_str(), 0) != 0) {
      if (errno == ENOENT) return failure(errorNotRegistered, "the service is not registered");
      return writeFailed("remove", errno);
    }
    syncDirectory(r->approved.get());
    return std::nullopt;
  }
  const std::vector<std::string> own = ownRequestEntries(*r, caller.uid, plistName);
  if (own.empty()) {
    approvalRecord approval;
    if (readApproval(*r, plistName, approval) == approvalState::valid) {
      return failure(errorNeedsAdministrator, "the service is approved; only an administrator can revoke it");
    }
    return failure(errorNotRegistered, "the service is not registered");
  }
  for (const std::string& entry : own) {
    if (::unlinkat(r->requests.get(), entry.c_str(), 0) != 0 && errno != ENOENT) return writeFailed("remove", errno);
  }
  return std::nullopt;
}

std::optional<Failure> Create(const std::string& path) {
  if (::mkdir(path.c_str(), registryMode) == 0) {
    if (::chmod(path.c_str(), registryMode) != 0) return writeFailed("chmod", errno);
  } else if (errno != EEXIST) {
    return writeFailed("mkdir", errno);
  }
  base::UniqueFd root = openDirectory(AT_FDCWD, path.c_str(), O_PATH);
  if (!root || !rootOwnedDirectory(root.get(), registryMode)) return unavailable();
  for (const auto& [name, mode] : {std::pair{requestsDir, requestsMode}, std::pair{approvedDir, approvedMode}}) {
    if (::mkdirat(root.get(), name, mode) == 0) {
      base::UniqueFd made = openDirectory(root.get(), name, O_RDONLY);
      if (!made || ::fchmod(made.get(), mode) != 0) return writeFailed("chmod", errno);
    } else if (errno != EEXIST) {
      return writeFailed("mkdir", errno);
    }
  }
  if (!openRegistry(path)) return unavailable();
  syncDirectory(root.get());
  return std::nullopt;
}

std::optional<Failure> Approve(const std::string& path, const std::string& providerBundle, std::string_view plistName,
                               ServiceDefinition* approved) {
  if (!validName(plistName)) return failure(errorInvalidName, "the property-list name is invalid");
  // What is approved is the installed provider bundle's own property list, never what a request
  // claims: requests only show that someone asked for it.
  const std::optional<ServiceDefinition> installed = lookUpIn(providerBundle, plistName, true);
  if (!installed) {
    return failure(errorServiceNotFound, "the installed provider bundle has no launch-daemon property list of that name");
  }
  const std::optional<registry> r = openRegistry(path);
  if (!r) return unavailable();
  const auto entries = requestEntries(*r, plistName);
  if (!entries) return unavailable();
  // Entries that are not valid requests of anyone's are cleared with the answered requests;
  // requests for another property list stay pending.
  std::vector<std::string> cleared;
  size_t answered = 0;
  bool otherPending = false;
  for (const auto& [entry, uid] : *entries) {
    const std::optional<requestRecord> request = readRequest(r->requests.get(), entry, uid);
    if (request && !matches(request->Label, request->PlistDigest, *installed)) {
      otherPending = true;
      continue;
    }
    if (request) ++answered;
    cleared.push_back(entry);
  }
  if (answered == 0) {
    if (otherPending) {
      return failure(errorConflictingRequests,
                     "the pending registration requests name another property list than the installed one");
    }
    return failure(errorNoPendingRequest, "no registration request is pending for the service");
  }
  if (std::optional<Failure> f = replaceEntry(r->approved.get(), std::string(plistName), ApprovalRecord(*installed), 0644)) {
    return f;
  }
  syncDirectory(r->approved.get());
  for (const std::string& entry : cleared) (void)::unlinkat(r->requests.get(), entry.c_str(), 0);
  syncDirectory(r->requests.get());
  if (approved != nullptr) *approved = *installed;
  return std::nullopt;
}

std::optional<Failure> Revoke(const std::string& path, std::string_view plistName) {
  if (!validName(plistName)) return failure(errorInvalidName, "the property-list name is invalid");
  const std::optional<registry> r = openRegistry(path);
  if (!r) return unavailable();
  const auto entries = requestEntries(*r, plistName);
  if (!entries) return unavailable();
  bool removed = false;
  if (::unlinkat(r->approved.get(), std::string(plistName).c_str(), 0) == 0) {
    removed = true;
  } else if (errno != ENOENT) {
    return writeFailed("remove", errno);
  }
  for (const auto& [entry, uid] : *entries) {
    if (::unlinkat(r->requests.get(), entry.c_str(), 0) == 0) removed = true;
  }
  syncDirectory(r->approved.get());
  syncDirectory(r->requests.get());
  if (!removed) return failure(errorNotRegistered, "the service is neither approved nor requested");
  return std::nullopt;
}

}  // namespace serviceregistry

namespace {

char* heapCopy(const char* text) {
  if (text == nullptr || !base::IsValidUTF8(text)) return nullptr;
  return ::strdup(text);
}

// The product's own domain, for a refusal that came without an error object.
const std::string& productErrorDomain() {
  static const std::string domain = std::string(builddescription::settings::kProviderBundleIdentifier) + ".service";
  return domain;
}

}  // namespace

extern "C" int FenraServiceOpenSystemSettingsLoginItems(void) { return 1; }

extern "C" void FenraSetServiceError(const void* framework_error, FenraServiceError* error) {
  if (error == nullptr) return;
  if (framework_error == nullptr) {
    error->domain = heapCopy(productErrorDomain().c_str());
    error->code = 1;
    error->message = heapCopy("SMAppService operation failed without an NSError");
    return;
  }
  const auto* source = static_cast<const FenraServiceRegistryError*>(framework_error);
  error->domain = heapCopy(source->domain);
  error->code = source->code;
  error->message = heapCopy(source->message);
}

extern "C" void FenraServiceErrorFree(FenraServiceError* error) {
  if (error == nullptr) return;
  std::free(error->domain);
  std::free(error->message);
  error->domain = nullptr;
  error->message = nullptr;
}
