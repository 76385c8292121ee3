// Errors are values: an empty Error means success; a non-empty one points at an immutable node.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

// One node of an error. Concrete kinds derive from it; TypeName is stable for the journal.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  virtual std::string_view TypeName() const = 0;
  // The errors this one reports: the wrapped cause, or the members of a joined error.
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  std::string_view TypeName() const { return node_ ? node_->TypeName() : std::string_view(); }
  std::vector<Error> Causes() const { return node_ ? node_->Causes() : std::vector<Error>{}; }
  const ErrorNode* node() const { return node_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A fixed-message error, meant to be defined once as a function-local static and matched by
// identity. Its type name defaults to "errors.errorString".
Error NewError(std::string message, std::string type_name = "errors.errorString");

// "prefix: cause"; the cause stays matchable.
Error Wrap(std::string prefix, Error cause);
// A free text that keeps `cause` matchable but does not print it ("updater process not found: pid 42").
Error WithCause(std::string text, Error cause);
// Several errors as one: absent members dropped, empty when all are absent, one member per line.
Error Join(std::vector<Error> errors);

// True when target is err itself or any error reachable from it, depth first.
bool Is(const Error& err, const Error& target);

// The first node of type T reachable from err (depth first), or null.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* t = dynamic_cast<const T*>(err.node())) return t;
  for (const Error& cause : err.Causes()) {
    if (const T* t = As<T>(cause)) return t;
  }
  return nullptr;
}

// ---- Structured system errors ----

// A bare system error number ("no such file or directory").
class ErrnoError final : public ErrorNode {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "syscall.Errno"; }
  int code() const { return code_; }

 private:
  int code_;
};

// A failed system call: "open: no such file or directory".
class SyscallError final : public ErrorNode {
 public:
  SyscallError(std::string call, Error cause) : call_(std::move(call)), cause_(std::move(cause)) {}
  std::string Message() const override { return call_ + ": " + cause_.Message(); }
  std::string_view TypeName() const override { return "os.SyscallError"; }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& call() const { return call_; }

 private:
  std::string call_;
  Error cause_;
};

// A failed file operation: "open /path: no such file or directory".
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + cause_.Message(); }
  std::string_view TypeName() const override { return "fs.PathError"; }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  Error cause_;
};

// A failed link or rename: "link /old /new: file exists".
class LinkError final : public ErrorNode {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, Error cause)
      : op_(std::move(op)), old_(std::move(old_path)), new_(std::move(new_path)), cause_(std::move(cause)) {}
  std::string Message() const override { return op_ + " " + old_ + " " + new_ + ": " + cause_.Message(); }
  std::string_view TypeName() const override { return "os.LinkError"; }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const std::string& old_path() const { return old_; }
  const std::string& new_path() const { return new_; }

 private:
  std::string op_;
  std::string old_;
  std::string new_;
  Error cause_;
};

Error Errno(int code);
Error SyscallErr(std::string call, int code);
Error PathErr(std::string op, std::string path, int code);
Error PathErr(std::string op, std::string path, Error cause);
Error LinkErr(std::string op, std::string old_path, std::string new_path, int code);

// The first errno found in err's chain, or 0.
int ErrnoOf(const Error& err);

// Matches any ErrnoError with this code (identity does not apply to errno values).
bool IsErrno(const Error& err, int code);

}  // namespace base

#define FENRA_CONCAT_INNER(a, b) a##b
#define FENRA_CONCAT(a, b) FENRA_CONCAT_INNER(a, b)

// Returns the error of an Error-returning expression when it is set.
#define RETURN_IF_ERROR(expr)                                 \
  do {                                                        \
    if (::base::Error fenra_err_ = (expr)) return fenra_err_; \
  } while (0)
