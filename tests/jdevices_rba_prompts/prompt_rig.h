#pragma once
// The RBA rig of the cardholder operations: an identified terminal on
// 127.0.0.1 with the fake's set-up answers and its scripted cardholder.
#include <string>
#include <vector>

#include "fake_rba_prompts.h"
#include "jdevices_rba_open/open_rig.h"

namespace rbaprompt {

using fakerba::FS;
using fakerba::GS;
using rbaopen::Outcome;

struct PromptRig : rbaopen::OpenRig {
    // An iSC250 at 21.0.0 without encryption on 127.0.0.1 unless told
    // otherwise.
    bool start(uint32_t model = JD_RBA_MODEL_ISC250, uint32_t version = 210000,
               int32_t encryption = JD_RBA_ENC_NONE, rbatest::Wire w = rbatest::Wire::Tcp) {
        if (!make(w))
            return false;
        fakerba::install_setup_handlers(*term);
        fakerba::install_prompts(*term);
        if (open() != JD_RESULT_SUCCESS)
            return false;
        identify(model, version);
        JD_dev_rba_data(dev)->encryption = encryption;
        return true;
    }
    void script(const std::function<void(fakerba::PromptScript &)> &fn) {
        fakerba::with_prompts(*term, fn);
    }
    // The host's frames from `from` on that begin with prefix.
    std::vector<std::string> sent_with(const std::string &prefix, size_t from = 0) const {
        std::vector<std::string> out;
        for (const std::string &s : sent(from))
            if (s.compare(0, prefix.size(), prefix) == 0)
                out.push_back(s);
        return out;
    }
};

// Position of the first frame that begins with prefix, or -1.
inline int index_of(const std::vector<std::string> &frames, const std::string &prefix) {
    for (size_t i = 0; i < frames.size(); i++)
        if (frames[i].compare(0, prefix.size(), prefix) == 0)
            return (int)i;
    return -1;
}

// FS shown as "|" and GS as "^", for messages.
inline std::string shown(std::string s) {
    for (char &c : s) {
        if (c == FS)
            c = '|';
        else if (c == GS)
            c = '^';
    }
    return s;
}

}  // namespace rbaprompt
