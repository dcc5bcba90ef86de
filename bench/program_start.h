#pragma once

// The program as the start-up benchmarks run it: a deployment of the test
// support's runner (a copy of the executable, private home, temporary,
// configuration and data folders), environment files that name an
// unreachable service host, and sample conversations in the private home.
#include "map_listener.h"
#include "support/program_run.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// The build of the program to measure: VARNU_BENCH_PROGRAM when set (an
// earlier build, for before-and-after figures), else the one built here.
QString benchProgramBinary();

// A fresh conversation key written to the real keyring, where the program
// reads it; none (and a message) when the keyring cannot be reached.
std::optional<QByteArray> conversationKeyInKeyring();

// A deployment of binary with `conversations` sample conversations of 50
// messages each, encrypted with key, in its private home; null (and a
// message) when it cannot be set up.
std::unique_ptr<ProgramRun> deployWithConversations(const QString &binary, const QByteArray &key, int conversations);

// Starts the run and waits for its window: the time from the start to the
// window's mapping in milliseconds, or none (and what the run printed) when
// no window came within a minute. The run is left going.
std::optional<double> startToWindow(MapListener &listener, ProgramRun &run);
