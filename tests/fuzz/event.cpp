// The body of an event request (POST /~ui/event) read and handled by a live session of the demo
// application: the JSON, the values it applies and the event it dispatches.
//
// An input is one or more bodies separated by an empty line, sent in turn to a session started
// for that input. "$S" in a body stands for that session's id, so the events reach its forms
// (control ids are those of a fresh session: the page is 1, its controls follow in order).
#include <memory>
#include <string>
#include <vector>

#include "demo/demo_forms.hpp"
#include "fuzz/fuzz_support.hpp"
#include "ui/application.hpp"
#include "ui/event_request.hpp"

namespace {

struct Demo {
    fuzz::ScratchDir dir{"fuzz-event"};
    std::unique_ptr<ui::Application> app;

    Demo() {
        ui::ServerSettings s = demo::demoSettings(dir.path());
        s.blockingThreads = 1;
        // The demo's slow button waits for this gate; open, it never blocks a run.
        auto gate = std::make_shared<demo::Gate>();
        gate->open = true;
        app = std::make_unique<ui::Application>(
            s, [gate](ui::Session&) { return std::make_unique<demo::DemoModule>(gate); },
            [](ui::Session& session) { return std::make_unique<demo::TfrmDemo>(session); });
    }
};

std::vector<std::string> bodies(std::string_view input, const std::string& sessionId) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find("\n\n", start);
        if (end == std::string_view::npos) end = input.size();
        std::string body(input.substr(start, end - start));
        for (std::size_t at = body.find("$S"); at != std::string::npos; at = body.find("$S", at + sessionId.size()))
            body.replace(at, 2, sessionId);
        out.push_back(std::move(body));
        start = end + 2;
    }
    return out;
}

void checkReply(const ui::EventReply& reply, const std::string& body) {
    const ui::Json answer = ui::Json::parse(reply.body, nullptr, false);
    FUZZ_CHECK(!answer.is_discarded() && answer.is_object(), body);
    if (reply.status == 400) {
        FUZZ_CHECK(answer.contains("error") && answer["error"].is_string(), body);
        return;
    }
    FUZZ_CHECK(reply.status == 200, body);
    FUZZ_CHECK(answer.contains("seq") && answer["seq"].is_number_integer(), body);
    const bool changes = answer.contains("changes") && answer["changes"].is_array();
    const bool document = answer.contains("document") && answer["document"].is_string();
    FUZZ_CHECK(changes != document, body);
}

}  // namespace

// A body the plain reader takes is one the full parser reads to the same request.
void checkPlainReading(const std::string& body) {
    const std::optional<ui::EventRequest> plain = ui::readPlainEventRequest(body);
    if (!plain) return;
    const ui::Json parsed = ui::Json::parse(body, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded() && ui::withinDepth(body, ui::kEventDepthLimit), body);
    try {
        FUZZ_CHECK(ui::eventRequestOf(parsed) == *plain, body);
    } catch (const ui::ProtocolError&) {
        FUZZ_CHECK(false, body);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static Demo demo;
    const std::string_view input = fuzz::asText(data, size);
    {
        const auto started = demo.app->startSession();
        for (const std::string& body : bodies(input, started.session->id())) {
            checkPlainReading(body);
            checkReply(demo.app->handleEventBody(body), body);
        }
    }
    // Every session of this input goes, so the next input starts from the same state.
    demo.app->reap(std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
    FUZZ_CHECK(demo.app->sessionCount() == 0, input);
    return 0;
}
