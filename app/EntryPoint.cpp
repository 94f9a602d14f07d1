#include "app/EntryPoint.h"

#include <boost/filesystem/operations.hpp>
#include <exception>
#include <iostream>

#include "app/HandOff.h"
#include "platform/ProcessSetup.h"
#include "relay/OutputRelay.h"
#include "runner/TaskRunner.h"

namespace kv {

namespace fs = boost::filesystem;

namespace {

int report(const char* prefix, const std::exception& e, int code) {
    std::cout << prefix << e.what() << std::endl;
    return code;
}

}  // namespace

int runProgram(int argc, char** argv) {
    platform::prepareProcess();
    const char* profileArgument = argc > 1 ? argv[1] : "KvProfile.xml";
    // Absent is not empty: an empty second argument is an instance name.
    const char* instanceName = argc > 2 ? argv[2] : nullptr;
    try {
        OutputRelay relay(instanceName, std::cout);

        const fs::path profilePath = fs::absolute(fs::path(profileArgument), fs::current_path());
        boost::system::error_code statusError;
        if (!fs::exists(fs::status(profilePath, statusError))) {
            std::cout << "profile error: " << statusError.message() << std::endl;
            return -1;
        }

        TaskRunner runner(instanceName);
        try {
            runner.loadProfile(profilePath.string());
        } catch (const std::exception& e) {
            return report("profile format error: ", e, -2);
        }

        int result = 0;
        try {
            result = runner.run();
        } catch (const std::exception& e) {
            return report("task execution error: ", e, -3);
        }

        if (instanceName != nullptr) {
            try {
                handOffResults(instanceName);
            } catch (const std::exception& e) {
                return report("wait error: ", e, -4);
            }
        }

        try {
            relay.join();
        } catch (const std::exception& e) {
            return report("Output error: ", e, -5);
        }
        return result;
    } catch (const std::exception& e) {
        return report("general error: ", e, -10);
    } catch (...) {
        std::cout << "unexpected error..." << std::endl;
        return -20;
    }
}

}  // namespace kv
