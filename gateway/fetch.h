// One fetch pass: an NNTP reader session that delivers every new article.
//
// fetchNews re-reads the settings when they changed, connects to the news server,
// walks the configured newsgroups in file order, authenticates only when the server
// asks for it (480), requests each article newer than the group's state with ARTICLE
// (a window of requests ahead of the reply being read), hands its lines to the delivery
// (dot-unstuffed, LF line ends) and ends with QUIT. The pass decides when finished
// articles are committed: when a batch is full, when the server keeps it waiting, and at
// the end of each group; a failed commit ends the group, after the replies already
// requested have been read to their ends, so the session stays in step.
// Failures are reported on standard output and retried at the next pass; nothing is
// reconnected within a pass. `stopFetching` is honoured after each received chunk of
// an article, after each article (delivered or refused) and at the end of each group;
// `stopProgram` also cuts short any wait for the server. A line longer than 16 MiB
// costs an article (inside an article) or the pass (a status line), never unbounded
// memory.
//
// Runs on the main thread.
#pragma once

#include "gateway/delivery.h"
#include "gateway/settings.h"

namespace gateway {

// The pass the main loop runs, with the process-wide settings and program directory.
void fetchNews();

// The same pass with explicit settings (already loaded) and delivery; tests use it.
void fetch_pass(const Settings& settings, Delivery& delivery);

}  // namespace gateway
