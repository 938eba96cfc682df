// A host for the framework's test plug-in: our host library plus the plug-in's report
// lines (see test_protocol.h) and the configuration it asks for.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/VstHost.h"
#include "tests/framework/test_protocol.h"

namespace w6test {

class TestHost {
public:
    TestHost() {
        host.config.handler = [this](vsthost::HostCall& call, void* ptr) -> std::optional<VstIntPtr> {
            if (call.opcode != audioMasterVendorSpecific) return std::nullopt;
            if (call.index == kConfigMagic) return reinterpret_cast<VstIntPtr>(&plugin);
            if (call.index == kLogMagic && ptr != nullptr) {
                call.text = static_cast<const char*>(ptr);
                std::lock_guard<std::mutex> guard(lock);
                lines.push_back(call.text);
                return 0;
            }
            return std::nullopt;
        };
    }

    AEffect* create() { return host.create(W6_TEST_PLUGIN_PATH); }

    // Report lines so far, and the same emptied.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }
    std::vector<std::string> takeLog() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> taken;
        taken.swap(lines);
        return taken;
    }
    // Lines that start with prefix.
    std::vector<std::string> logOf(const std::string& prefix) {
        std::vector<std::string> selected;
        for (const std::string& line : log()) {
            if (line.compare(0, prefix.size(), prefix) == 0) selected.push_back(line);
        }
        return selected;
    }
    // The plug-in's calls into the host, without its report lines.
    std::vector<vsthost::HostCall> hostCalls() {
        std::vector<vsthost::HostCall> selected;
        for (const vsthost::HostCall& call : host.calls()) {
            if (call.opcode != audioMasterVendorSpecific) selected.push_back(call);
        }
        return selected;
    }

private:
    // Before host: the instance still reports while the host closes it on destruction.
    std::mutex lock;
    std::vector<std::string> lines;

public:
    TestConfig plugin;   // what the plug-in gets when it asks in onCreate
    vsthost::Host host;
};

}   // namespace w6test
