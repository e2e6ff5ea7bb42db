// Test hooks of the console that only tests include: the internals, clocks and
// a random source to replace, and ways to forget the tables.
#pragma once

#include <cstddef>

#include "plugin/console/console.h"
#include "plugin/console/detail.h"

namespace orvane {

using namespace console_detail;

// Replace the session clock or the random source (nullptr restores the real
// one), and forget every session.
void setRandomSourceForTests(bool (*fill)(unsigned char* buf, std::size_t n));
void resetSessionsForTests();
// Forgets every operator account (the file stays).
void resetOperatorsForTests();
// Sessions stored now, expired ones not yet swept included.
std::size_t sessionsForTests();

// Replaces the attempt limits' clock (nullptr restores the real one).
// Forgets every address both limits hold.
void resetLimitsForTests();
// Clients a limit holds now.
std::size_t limitAddressesForTests(Limit which);

// A change handler run with a record of its own and nothing audited.
Handler unauditedForTests(ChangeHandler h, std::string_view action);

}  // namespace orvane
