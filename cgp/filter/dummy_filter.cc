/*
 * Defines the gateway's stop flags, two shared answers, and a filter that accepts every message,
 * raises stopFetching on QUIT and waits for its workers when destroyed.
 */
#include "cgp/filter/dummy_filter.h"

std::atomic<bool> stopFetching(false);
std::atomic<bool> stopProgram(false);

void resetStopFlagsForTesting() {
  stopFetching = false;
  stopProgram = false;
}

const cgp::Answer& answerOk = *new cgp::Answer(cgp::Response::OK);
const cgp::Answer& answerDiscard = *new cgp::Answer(cgp::Response::DISCARD);

CGDummyFilter::~CGDummyFilter() { WaitForRequests(); }

cgp::Answer CGDummyFilter::Process(unsigned long, const hlb::string&) { return answerOk; }

void CGDummyFilter::Shutdown() { stopFetching = true; }
