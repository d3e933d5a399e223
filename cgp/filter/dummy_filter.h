// The filter the gateway runs, and the stop flags it raises.
//
// CGDummyFilter lets every message through; its only effect is to tie the gateway to
// the mail server's helper protocol: QUIT raises stopFetching. The gateway's filter
// thread raises stopFetching and then stopProgram when standard input ends; the main
// thread only reads them. Both flags only ever go from false to true; they are atomic so
// the reads need no lock (one byte each, lock-free).
#pragma once

#include <atomic>

#include "cgp/filter/ext_filter.h"

// No new fetch pass starts, and a running pass stops at its next check point.
extern std::atomic<bool> stopFetching;
// The main loop ends at its next tick.
extern std::atomic<bool> stopProgram;

// Lowers both flags again; only tests need that.
void resetStopFlagsForTesting();

// Shared answers for filters that decide without text. Never destroyed, so that a filter
// still answering while the process exits can copy them.
extern const cgp::Answer& answerOk;
extern const cgp::Answer& answerDiscard;

class CGDummyFilter : public cgp::ExtFilter {
 public:
  explicit CGDummyFilter(bool threaded_ = false) : cgp::ExtFilter(threaded_) {}
  // Waits for the requests still being answered by workers (none when not threaded).
  ~CGDummyFilter() override;

  // Accepts every message.
  cgp::Answer Process(unsigned long requestNumber, const hlb::string& path) override;
  // Raises stopFetching.
  void Shutdown() override;
};
