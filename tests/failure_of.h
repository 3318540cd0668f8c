#pragma once
// The message a call throws; fails the test when nothing is thrown.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

inline std::string failure_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected a failure";
    return {};
}
