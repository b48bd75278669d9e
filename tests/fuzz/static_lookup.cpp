// The static path resolver: a request target against a scratch folder of mounts holding files,
// a nested mount, links that stay inside and links that point out. Whatever it finds must be a
// regular file inside the folder of the mount it names.
#include <fstream>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "ui/static_files.hpp"

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& p, const char* text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// root/outside/secret.txt           no URL may reach it
// root/files/doc/a.txt, doc/b c.txt, doc/%41.txt, doc/back\slash.txt
// root/files/inlink   -> doc/a.txt
// root/files/doc/up   -> ..         a folder inside
// root/files/outlink  -> root/outside/secret.txt
// root/files/outdir   -> root/outside
// root/files/doc/loop -> loop
// root/sub/c.txt                    mounted at files/doc/sub/
// root/audio/player.js              mounted at audiojs/
struct Mounts {
    fuzz::ScratchDir dir{"fuzz-static"};
    std::vector<ui::StaticMount> mounts;
    fs::path secret;

    Mounts() {
        const fs::path root = dir.path();
        const fs::path files = root / "files";
        secret = root / "outside" / "secret.txt";
        writeFile(secret, "secret");
        writeFile(files / "doc" / "a.txt", "a");
        writeFile(files / "doc" / "b c.txt", "b");
        writeFile(files / "doc" / "%41.txt", "percent");
        writeFile(files / "doc" / "back\\slash.txt", "backslash");
        writeFile(root / "sub" / "c.txt", "c");
        writeFile(root / "audio" / "player.js", "js");
        fs::create_symlink("doc/a.txt", files / "inlink");
        fs::create_directory_symlink("..", files / "doc" / "up");
        fs::create_symlink(secret, files / "outlink");
        fs::create_directory_symlink(root / "outside", files / "outdir");
        fs::create_symlink("loop", files / "doc" / "loop");
        mounts = {{"files/", files, true, {}}, {"files/doc/sub/", root / "sub", false, {}}, {"audiojs/", root / "audio", false, {}}};
    }
};

bool within(const fs::path& outer, const fs::path& inner) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const Mounts m;
    const std::string_view target = fuzz::asText(data, size);
    const ui::StaticLookup r = ui::lookupStatic(m.mounts, target);
    const std::string detail(target);
    switch (r.kind) {
        case ui::StaticLookup::Kind::NotMine:
            FUZZ_CHECK(r.mount == nullptr, detail);
            return 0;
        case ui::StaticLookup::Kind::NotFound:
            FUZZ_CHECK(r.mount != nullptr, detail);
            return 0;
        case ui::StaticLookup::Kind::Found:
            break;
    }
    FUZZ_CHECK(r.mount >= m.mounts.data() && r.mount < m.mounts.data() + m.mounts.size(), detail);
    FUZZ_CHECK(!target.empty() && target.front() == '/', detail);
    std::error_code ec;
    FUZZ_CHECK(fs::is_regular_file(r.file, ec), detail);
    const fs::path real = fs::canonical(r.file, ec);
    FUZZ_CHECK(!ec, detail);
    FUZZ_CHECK(within(fs::canonical(r.mount->folder), real), detail);
    FUZZ_CHECK(real != fs::canonical(m.secret), detail);
    // The relative path names the same file below the mount, one plain segment at a time.
    FUZZ_CHECK(r.file == r.mount->folder / r.relative, detail);
    for (const auto& seg : fs::path(r.relative)) {
        const std::string s = seg.string();
        FUZZ_CHECK(!s.empty() && s != "." && s != "..", detail);
        FUZZ_CHECK(s.find_first_of(std::string("\\\0", 2)) == std::string::npos, detail);
    }
    return 0;
}
