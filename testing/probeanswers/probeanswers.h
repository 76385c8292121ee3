// Test support: a test install helper daemon behaviour that answers the launch probe through a
// function of the nonce (and answers everything else as the daemon would by itself).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "helperdaemon/daemon.h"

namespace probeanswers {

using answerFunc = std::function<void(const std::string& nonce, helperdaemon::ProbeAnswer& answer)>;

class ProbeAnswers final : public helperdaemon::PlainBehaviour {
 public:
  explicit ProbeAnswers(answerFunc answer) : answer_(std::move(answer)) {}
  void Probe(const std::string& nonce, helperdaemon::ProbeAnswer& answer) override { answer_(nonce, answer); }

 private:
  answerFunc answer_;
};

}  // namespace probeanswers
