#pragma once
// Real sshd, tmux, zsh and root belong to the test machine: where one is missing a test skips, but under
// scripts/test (HARBINODE_REAL_PARTS set) or in CI (CI set) it fails instead, so a broken machine never
// passes quietly.
#include <gtest/gtest.h>

#include <cstdlib>

#define HARBINODE_REQUIRE_OR_SKIP(reason)                                                     \
    do {                                                                                      \
        if (auto why = (reason)) {                                                            \
            if (std::getenv("HARBINODE_REAL_PARTS") != nullptr || std::getenv("CI") != nullptr) \
                FAIL() << *why;                                                               \
            GTEST_SKIP() << *why;                                                             \
        }                                                                                     \
    } while (false)
