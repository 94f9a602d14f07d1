#pragma once
// The runner's words for the first problem of a profile (profile/ProfileSchema.h): the message
// TaskRunner::loadProfile throws, after the runner's "profile format error: ".

#include <string>

#include "profile/ProfileSchema.h"

namespace kv {

std::string loaderMessage(const schema::ProfileProblem& problem);

}  // namespace kv
