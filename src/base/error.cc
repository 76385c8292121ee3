/*
 * Implements the node kinds behind Error values and the search through them. The builders put a
 * message or cause into a shared node, so errors form a tree: wrappers hold one cause, joined
 * errors can hold several. Is walks that tree through Causes, comparing nodes by identity except
 * for errno nodes, which it compares by code.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

// Kinds that wrap nothing inherit this empty list, which is where the descent of Is and As stops.
std::vector<Error> ErrorNode::Causes() const { return {}; }

namespace {

class SentinelNode final : public ErrorNode {
 public:
  SentinelNode(std::string message, std::string type_name)
      : message_(std::move(message)), type_(std::move(type_name)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return type_; }

 private:
  std::string message_;
  std::string type_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string Message() const override { return prefix_ + ": " + cause_.Message(); }
  std::string_view TypeName() const override { return "fmt.wrapError"; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string prefix_;
  Error cause_;
};

// Unlike WrapNode it leaves the cause out of the message, but Is and As still reach it through
// Causes.
class WithCauseNode final : public ErrorNode {
 public:
  WithCauseNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::string_view TypeName() const override { return "fmt.wrapError"; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> members) : members_(std::move(members)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i) out += '\n';
      out += members_[i].Message();
    }
    return out;
  }
  std::string_view TypeName() const override { return "errors.joinError"; }
  std::vector<Error> Causes() const override { return members_; }

 private:
  std::vector<Error> members_;
};

}  // namespace

// Each call makes a new node, so two errors with the same text do not match; a sentinel has to be
// one shared object.
Error NewError(std::string message, std::string type_name) {
  return Error(std::make_shared<SentinelNode>(std::move(message), std::move(type_name)));
}

Error Wrap(std::string prefix, Error cause) {
  // An empty cause does not make the result a success: Wrap("load", Error()) is a plain error
  // reading "load".
  if (!cause) return NewError(std::move(prefix));
  return Error(std::make_shared<WrapNode>(std::move(prefix), std::move(cause)));
}

Error WithCause(std::string text, Error cause) {
  if (!cause) return NewError(std::move(text));
  return Error(std::make_shared<WithCauseNode>(std::move(text), std::move(cause)));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> present;
  for (Error& e : errors) {
    if (e) present.push_back(std::move(e));
  }
  if (present.empty()) return Error();
  // A single remaining member is still put in a join node, so its message is unchanged but the
  // type name becomes "errors.joinError".
  return Error(std::make_shared<JoinNode>(std::move(present)));
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match each other; an empty and a set one never do.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  if (const auto* e = dynamic_cast<const ErrnoError*>(err.node())) {
    // Codes alone decide between two errno nodes, and returning here is final because ErrnoError
    // has no causes to search.
    if (const auto* t = dynamic_cast<const ErrnoError*>(target.node())) return e->code() == t->code();
  }
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

std::string ErrnoError::Message() const {
  char buf[256];
  // GNU strerror_r returns the message, which may not be buf.
  const char* msg = strerror_r(code_, buf, sizeof buf);
  std::string out = msg ? msg : "unknown error";
  // Lowers the first letter so the text reads on after a prefix: "No such file" becomes "no such
  // file".
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error Errno(int code) { return Error(std::make_shared<ErrnoError>(code)); }

Error SyscallErr(std::string call, int code) {
  return Error(std::make_shared<SyscallError>(std::move(call), Errno(code)));
}

Error PathErr(std::string op, std::string path, int code) { return PathErr(std::move(op), std::move(path), Errno(code)); }

Error PathErr(std::string op, std::string path, Error cause) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), std::move(cause)));
}

Error LinkErr(std::string op, std::string old_path, std::string new_path, int code) {
  return Error(std::make_shared<LinkError>(std::move(op), std::move(old_path), std::move(new_path), Errno(code)));
}

int ErrnoOf(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  return e ? e->code() : 0;
}

// The temporary node made here can match because Is compares errno nodes by code.
bool IsErrno(const Error& err, int code) { return Is(err, Errno(code)); }

}  // namespace base
