#include "app/PlayUrl.hpp"

#include <algorithm>
#include <cctype>

TfrmPlayUrl::TfrmPlayUrl(ui::Session& session)
    : ui::Form(session, "frmPlayUrl", ui::FormKind::Dialog), urlMMS(*this, "urlMMS") {
    setCaption("MMS");
    setClientSize(341, 156);
    urlMMS.setBounds(28, 8, 253, 141);
    urlMMS.setColor("#ffffff");
    urlMMS.setEnabled(false);
}

void TfrmPlayUrl::FormActivate() { close(); }

bool IsLaunchableUrl(const std::string& url) {
    // Browsers drop tabs and line breaks anywhere and C0 controls and spaces around an address
    // before they read its scheme; so do we.
    std::string s;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    const auto first = std::find_if(s.begin(), s.end(), [](unsigned char c) { return c > 0x20; });
    s.erase(s.begin(), first);
    const auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string scheme = s.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return false;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr const char* allowed[] = {"mms", "mmsh", "mmst", "mmsu", "rtsp", "rtsps", "rtmp", "rtmps",
                                              "rtp", "udp", "http", "https"};
    return std::find(std::begin(allowed), std::end(allowed), scheme) != std::end(allowed);
}
