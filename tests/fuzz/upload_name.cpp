// The upload file-name header: percent-decoded as the HTTP connection does, then cleaned by the
// session that receives the upload. The name it keeps is shown to users and becomes a title: no
// folder part of either system's separator and no control character may survive.
#include <memory>

#include "fuzz/fuzz_support.hpp"
#include "ui/application.hpp"

namespace {

struct Receiver {
    fuzz::ScratchDir dir{"fuzz-upload"};
    std::unique_ptr<ui::Application> app;
    std::unique_ptr<ui::Session> session;
    static constexpr int kControl = 7;

    Receiver() {
        ui::ServerSettings s;
        s.tempFolder = dir.path() / "temp";
        s.blockingThreads = 1;
        app = std::make_unique<ui::Application>(s, [](ui::Session&) { return nullptr; },
                                                [](ui::Session&) { return nullptr; });
        session = std::make_unique<ui::Session>(*app, "fuzz");
        session->uploads().acceptUploads(kControl, true);
    }
};

// C0, DEL and the C1 range (U+0080 to U+009F, written C2 80 to C2 9F in UTF-8).
bool hasControl(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static Receiver r;
    const std::string_view header = fuzz::asText(data, size);
    const std::string decoded = ui::percentDecode(header).value_or(std::string(header));
    const ui::UploadTicket ticket = r.session->uploads().beginUpload(Receiver::kControl, decoded);
    const std::string& name = ticket.fileName;
    FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos, name);
    FUZZ_CHECK(!hasControl(name), name);
    FUZZ_CHECK(ticket.control == Receiver::kControl, name);
    // Cleaning only takes away: what is left is a tail of the decoded name less what was dropped.
    FUZZ_CHECK(name.size() <= decoded.size(), name);
    r.session->uploads().abandonUpload(ticket);  // a window takes one upload at a time
    return 0;
}
