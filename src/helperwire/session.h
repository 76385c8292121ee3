// A session: the framer of one helper connection and the operation it is bound to.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/io.h"
#include "helperwire/action.h"
#include "helperwire/frame.h"
#include "helperwire/open.h"

namespace helperwire {

class Session {
 public:
  explicit Session(std::unique_ptr<Framer> frames) : frames_(std::move(frames)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Binds an unbound session to a valid reference; a bound session accepts only the same
  // reference again, and stays as it was otherwise.
  bool Bind(const Reference& reference);
  const Reference& reference() const { return reference_; }

  template <typename T>
  base::Error Write(const T& value) {
    if (!frames_) return errInvalidFrame();
    return frames_->Write(value);
  }
  template <typename T>
  base::Error Read(T* destination) {
    if (!frames_) return errInvalidFrame();
    return frames_->Read(destination);
  }

  // Checks the request, binds the session to it and writes document as one frame. A failed check
  // or bind gives errInvalidFrame and writes nothing; the framer's error is passed on unchanged.
  base::Error WriteOpen(const OpenRequest& document, const OpenRequest& request,
                        std::span<const std::string_view> acceptedPlatforms);
  // Reads the open response and checks it against the expected echoes: success for "ready", an
  // OpenRejectedError for a rejection that echoes correctly, errInvalidFrame otherwise (joined
  // with the cause when the stream failed).
  base::Error ReadReady(const Reference& reference, std::string_view nonce);

  // Writes a valid request that belongs to this session's operation (only the wire keys).
  base::Error WriteActionRequest(const ActionRequest& request);
  // Reads one response, fills in the reference and validates it. Every failure is plain
  // errInvalidFrame.
  base::Result<ActionResponse> ReadActionResponse(const Reference& reference);
  // ReadActionResponse, then the echoes must name exactly the requested action and policy.
  base::Result<ActionResponse> ReadExpectedActionResponse(const Reference& reference,
                                                          const transaction::Action& action,
                                                          std::string_view policy);

 private:
  std::unique_ptr<Framer> frames_;
  Reference reference_;
};

// A new, unbound session over a new framer; reader and writer must be given.
base::Result<std::unique_ptr<Session>> NewSession(base::Reader* reader, base::Writer* writer);

}  // namespace helperwire
