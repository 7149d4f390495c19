#pragma once
// Every driver's capability masks, built from the JD_CAPS_* names. The
// values are what the drivers have always answered; the asserts below keep
// them so.
#include <cstdint>
#include <initializer_list>

#include "jdevices/jd_types.h"

namespace jd {
// Reported by some terminals, meaning nothing here (jd_types.h); the RBA
// and XPI masks have always carried it.
constexpr uint64_t kCapsBit8 = 0x100;

constexpr uint64_t caps_of(std::initializer_list<uint64_t> bits) {
    uint64_t m = 0;
    for (uint64_t b : bits) m |= b;
    return m;
}
}  // namespace jd

// Every RBA model: what the driver table announces.
constexpr uint64_t JD_RBA_CAPS_ANY = jd::caps_of(
    {JD_CAPS_EMV, JD_CAPS_CLESS, JD_CAPS_E2E, JD_CAPS_SIGNATURE, JD_CAPS_KEY, JD_CAPS_PIN,
     JD_CAPS_GIFTPIN, jd::kCapsBit8, JD_CAPS_CLASSPROMPT, JD_CAPS_AMOUNTSELECT, JD_CAPS_AMOUNTENTRY,
     JD_CAPS_CONFIRM, JD_CAPS_FREEFORM, JD_CAPS_DISPLAY, JD_CAPS_UPLOAD, JD_CAPS_PRINT,
     JD_CAPS_REBOOT, JD_CAPS_LOADID, JD_CAPS_POLEDISPLAY});
// The iSC models: signature capture, no printer.
constexpr uint64_t JD_RBA_CAPS_ISC =
    jd::caps_of({JD_CAPS_EMV, JD_CAPS_CLESS, JD_CAPS_E2E, JD_CAPS_SIGNATURE, JD_CAPS_KEY,
                 JD_CAPS_PIN, JD_CAPS_GIFTPIN, JD_CAPS_CLASSPROMPT, JD_CAPS_AMOUNTSELECT,
                 JD_CAPS_AMOUNTENTRY, JD_CAPS_CONFIRM, JD_CAPS_FREEFORM, JD_CAPS_DISPLAY,
                 JD_CAPS_UPLOAD, JD_CAPS_REBOOT, JD_CAPS_LOADID, JD_CAPS_POLEDISPLAY});
// No signature capture.
constexpr uint64_t JD_RBA_CAPS_IPP350 =
    jd::caps_of({JD_CAPS_EMV, JD_CAPS_CLESS, JD_CAPS_E2E, JD_CAPS_KEY, JD_CAPS_PIN, JD_CAPS_GIFTPIN,
                 JD_CAPS_CLASSPROMPT, JD_CAPS_AMOUNTSELECT, JD_CAPS_AMOUNTENTRY, JD_CAPS_CONFIRM,
                 JD_CAPS_FREEFORM, JD_CAPS_DISPLAY, JD_CAPS_UPLOAD, JD_CAPS_REBOOT, JD_CAPS_LOADID,
                 JD_CAPS_POLEDISPLAY});
// No amount prompts, no pole display.
constexpr uint64_t JD_RBA_CAPS_IUP250 =
    jd::caps_of({JD_CAPS_EMV, JD_CAPS_CLESS, JD_CAPS_E2E, JD_CAPS_KEY, JD_CAPS_PIN, JD_CAPS_GIFTPIN,
                 JD_CAPS_CLASSPROMPT, JD_CAPS_CONFIRM, JD_CAPS_FREEFORM, JD_CAPS_DISPLAY,
                 JD_CAPS_UPLOAD, JD_CAPS_REBOOT, JD_CAPS_LOADID});
// The printer of the wireless model.
constexpr uint64_t JD_RBA_CAPS_IWL250 =
    jd::caps_of({JD_CAPS_EMV, JD_CAPS_CLESS, JD_CAPS_E2E, JD_CAPS_KEY, JD_CAPS_PIN, JD_CAPS_GIFTPIN,
                 JD_CAPS_CLASSPROMPT, JD_CAPS_AMOUNTSELECT, JD_CAPS_AMOUNTENTRY, JD_CAPS_CONFIRM,
                 JD_CAPS_FREEFORM, JD_CAPS_DISPLAY, JD_CAPS_UPLOAD, JD_CAPS_PRINT, JD_CAPS_REBOOT,
                 JD_CAPS_LOADID});
// The unattended reader: no keypad work.
constexpr uint64_t JD_RBA_CAPS_IUC285 =
    jd::caps_of({JD_CAPS_EMV, JD_CAPS_CLESS, JD_CAPS_E2E, JD_CAPS_CONFIRM, JD_CAPS_DISPLAY,
                 JD_CAPS_UPLOAD, JD_CAPS_REBOOT, JD_CAPS_LOADID});
// The other PIN pads.
constexpr uint64_t JD_RBA_CAPS_OTHER = jd::caps_of(
    {JD_CAPS_EMV, JD_CAPS_CLESS, JD_CAPS_E2E, JD_CAPS_KEY, JD_CAPS_PIN, JD_CAPS_GIFTPIN,
     JD_CAPS_CLASSPROMPT, JD_CAPS_AMOUNTSELECT, JD_CAPS_AMOUNTENTRY, JD_CAPS_CONFIRM,
     JD_CAPS_FREEFORM, JD_CAPS_DISPLAY, JD_CAPS_UPLOAD, JD_CAPS_REBOOT, JD_CAPS_LOADID});
constexpr uint64_t JD_TCPX_CAPS = jd::caps_of({JD_CAPS_EMV, JD_CAPS_CLASSPROMPT, JD_CAPS_CONFIRM,
                                               JD_CAPS_DISPLAY, JD_CAPS_REBOOT, JD_CAPS_LOADID});
// What the driver table announces.
constexpr uint64_t JD_TCPX_GENERIC_CAPS =
    jd::caps_of({JD_CAPS_EMV, JD_CAPS_PIN, JD_CAPS_CLASSPROMPT, JD_CAPS_CONFIRM, JD_CAPS_DISPLAY,
                 JD_CAPS_REBOOT, JD_CAPS_LOADID});
// The MX models, with signature capture.
constexpr uint64_t JD_XPI_CAPS_MX = jd::caps_of(
    {JD_CAPS_EMV, JD_CAPS_CLESS, JD_CAPS_E2E, JD_CAPS_SIGNATURE, JD_CAPS_KEY, JD_CAPS_PIN,
     JD_CAPS_GIFTPIN, jd::kCapsBit8, JD_CAPS_CLASSPROMPT, JD_CAPS_AMOUNTSELECT, JD_CAPS_AMOUNTENTRY,
     JD_CAPS_CONFIRM, JD_CAPS_FREEFORM, JD_CAPS_DISPLAY, JD_CAPS_REBOOT});
// No signature capture.
constexpr uint64_t JD_XPI_CAPS_OTHER =
    jd::caps_of({JD_CAPS_EMV, JD_CAPS_CLESS, JD_CAPS_E2E, JD_CAPS_KEY, JD_CAPS_PIN, JD_CAPS_GIFTPIN,
                 jd::kCapsBit8, JD_CAPS_CLASSPROMPT, JD_CAPS_AMOUNTSELECT, JD_CAPS_AMOUNTENTRY,
                 JD_CAPS_CONFIRM, JD_CAPS_FREEFORM, JD_CAPS_DISPLAY, JD_CAPS_REBOOT});
// The reader alone.
constexpr uint64_t JD_SP_CAPS_NO_PINPAD = jd::caps_of({JD_CAPS_UPLOAD, JD_CAPS_REBOOT});
// With its PIN pad connected.
constexpr uint64_t JD_SP_CAPS_PINPAD =
    jd::caps_of({JD_CAPS_CLASSPROMPT, JD_CAPS_AMOUNTSELECT, JD_CAPS_CONFIRM, JD_CAPS_FREEFORM,
                 JD_CAPS_DISPLAY, JD_CAPS_UPLOAD, JD_CAPS_REBOOT});
// And paired: enciphered PIN.
constexpr uint64_t JD_SP_CAPS_PAIRED =
    jd::caps_of({JD_CAPS_PIN, JD_CAPS_CLASSPROMPT, JD_CAPS_AMOUNTSELECT, JD_CAPS_CONFIRM,
                 JD_CAPS_FREEFORM, JD_CAPS_DISPLAY, JD_CAPS_UPLOAD, JD_CAPS_REBOOT});
// Upload and reboot.
constexpr uint64_t JD_AUG_CAPS = jd::caps_of({JD_CAPS_UPLOAD, JD_CAPS_REBOOT});

static_assert(JD_RBA_CAPS_ANY == 0xFFFFB);
static_assert(JD_RBA_CAPS_ISC == 0xEFEFB);
static_assert(JD_RBA_CAPS_IPP350 == 0xEFEEB);
static_assert(JD_RBA_CAPS_IUP250 == 0x6F2EB);
static_assert(JD_RBA_CAPS_IWL250 == 0x7FEEB);
static_assert(JD_RBA_CAPS_IUC285 == 0x6D00B);
static_assert(JD_RBA_CAPS_OTHER == 0x6FEEB);
static_assert(JD_TCPX_CAPS == 0x65201);
static_assert(JD_TCPX_GENERIC_CAPS == 0x65241);
static_assert(JD_XPI_CAPS_MX == 0x27FFB);
static_assert(JD_XPI_CAPS_OTHER == 0x27FEB);
static_assert(JD_SP_CAPS_NO_PINPAD == 0x28000);
static_assert(JD_SP_CAPS_PINPAD == 0x2F600);
static_assert(JD_SP_CAPS_PAIRED == 0x2F640);
static_assert(JD_AUG_CAPS == 0x28000);
