// Names and data formats of the EMV tags our drivers send, receive and log.
// Kept sorted by tag so a lookup is a binary search.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "tlv_internal.h"

namespace jtlv {
namespace {

// Formats: 'b' binary (shown as hex), 'n' numeric BCD (hex digits are the
// digits), 'c' compressed numeric (trailing F padding), 'a' text (a, an, ans),
// 't' track 2 equivalent (digits, D separator, F padding).
const TagInfo tags[] = {
    {"42", "Issuer Identification Number (IIN)", 'n'},
    {"4F", "Application Identifier (AID) - card", 'b'},
    {"50", "Application Label", 'a'},
    {"56", "Track 1 Data", 'a'},
    {"57", "Track 2 Equivalent Data", 't'},
    {"5A", "Application Primary Account Number (PAN)", 'c'},
    {"5F20", "Cardholder Name", 'a'},
    {"5F24", "Application Expiration Date", 'n'},
    {"5F25", "Application Effective Date", 'n'},
    {"5F28", "Issuer Country Code", 'n'},
    {"5F2A", "Transaction Currency Code", 'n'},
    {"5F2D", "Language Preference", 'a'},
    {"5F30", "Service Code", 'n'},
    {"5F34", "Application Primary Account Number (PAN) Sequence Number", 'n'},
    {"5F36", "Transaction Currency Exponent", 'n'},
    {"5F50", "Issuer URL", 'a'},
    {"5F53", "International Bank Account Number (IBAN)", 'b'},
    {"5F54", "Bank Identifier Code (BIC)", 'b'},
    {"5F55", "Issuer Country Code (alpha2 format)", 'a'},
    {"5F56", "Issuer Country Code (alpha3 format)", 'a'},
    {"61", "Application Template", 'b'},
    {"6F", "File Control Information (FCI) Template", 'b'},
    {"70", "READ RECORD Response Message Template", 'b'},
    {"71", "Issuer Script Template 1", 'b'},
    {"72", "Issuer Script Template 2", 'b'},
    {"73", "Directory Discretionary Template", 'b'},
    {"77", "Response Message Template Format 2", 'b'},
    {"80", "Response Message Template Format 1", 'b'},
    {"81", "Amount, Authorised (Binary)", 'b'},
    {"82", "Application Interchange Profile", 'b'},
    {"83", "Command Template", 'b'},
    {"84", "Dedicated File (DF) Name", 'b'},
    {"86", "Issuer Script Command", 'b'},
    {"87", "Application Priority Indicator", 'b'},
    {"88", "Short File Identifier (SFI)", 'b'},
    {"89", "Authorisation Code", 'a'},
    {"8A", "Authorisation Response Code", 'a'},
    {"8C", "Card Risk Management Data Object List 1 (CDOL1)", 'b'},
    {"8D", "Card Risk Management Data Object List 2 (CDOL2)", 'b'},
    {"8E", "Cardholder Verification Method (CVM) List", 'b'},
    {"8F", "Certification Authority Public Key Index", 'b'},
    {"90", "Issuer Public Key Certificate", 'b'},
    {"91", "Issuer Authentication Data", 'b'},
    {"92", "Issuer Public Key Remainder", 'b'},
    {"93", "Signed Static Application Data", 'b'},
    {"94", "Application File Locator (AFL)", 'b'},
    {"95", "Terminal Verification Results", 'b'},
    {"97", "Transaction Certificate Data Object List (TDOL)", 'b'},
    {"98", "Transaction Certificate (TC) Hash Value", 'b'},
    {"99", "Transaction Personal Identification Number (PIN) Data", 'b'},
    {"9A", "Transaction Date", 'n'},
    {"9B", "Transaction Status Information", 'b'},
    {"9C", "Transaction Type", 'n'},
    {"9D", "Directory Definition File (DDF) Name", 'b'},
    {"9F01", "Acquirer Identifier", 'n'},
    {"9F02", "Amount, Authorised (Numeric)", 'n'},
    {"9F03", "Amount, Other (Numeric)", 'n'},
    {"9F04", "Amount, Other (Binary)", 'b'},
    {"9F05", "Application Discretionary Data", 'b'},
    {"9F06", "Application Identifier (AID) - terminal", 'b'},
    {"9F07", "Application Usage Control", 'b'},
    {"9F08", "Application Version Number - card", 'b'},
    {"9F09", "Application Version Number - terminal", 'b'},
    {"9F0A", "Application Selection Registered Proprietary Data", 'b'},
    {"9F0B", "Cardholder Name Extended", 'a'},
    {"9F0D", "Issuer Action Code - Default", 'b'},
    {"9F0E", "Issuer Action Code - Denial", 'b'},
    {"9F0F", "Issuer Action Code - Online", 'b'},
    {"9F10", "Issuer Application Data", 'b'},
    {"9F11", "Issuer Code Table Index", 'n'},
    {"9F12", "Application Preferred Name", 'a'},
    {"9F13", "Last Online Application Transaction Counter (ATC) Register", 'b'},
    {"9F14", "Lower Consecutive Offline Limit", 'b'},
    {"9F15", "Merchant Category Code", 'n'},
    {"9F16", "Merchant Identifier", 'a'},
    {"9F17", "Personal Identification Number (PIN) Try Counter", 'b'},
    {"9F18", "Issuer Script Identifier", 'b'},
    {"9F19", "Token Requestor ID", 'n'},
    {"9F1A", "Terminal Country Code", 'n'},
    {"9F1B", "Terminal Floor Limit", 'b'},
    {"9F1C", "Terminal Identification", 'a'},
    {"9F1D", "Terminal Risk Management Data", 'b'},
    {"9F1E", "Interface Device (IFD) Serial Number", 'a'},
    {"9F1F", "Track 1 Discretionary Data", 'a'},
    {"9F20", "Track 2 Discretionary Data", 'c'},
    {"9F21", "Transaction Time", 'n'},
    {"9F22", "Certification Authority Public Key Index - terminal", 'b'},
    {"9F23", "Upper Consecutive Offline Limit", 'b'},
    {"9F24", "Payment Account Reference (PAR)", 'a'},
    {"9F25", "Last 4 Digits of PAN", 'n'},
    {"9F26", "Application Cryptogram", 'b'},
    {"9F27", "Cryptogram Information Data", 'b'},
    {"9F29", "Extended Selection", 'b'},
    {"9F2A", "Kernel Identifier", 'b'},
    {"9F2D", "ICC PIN Encipherment Public Key Certificate", 'b'},
    {"9F2E", "ICC PIN Encipherment Public Key Exponent", 'b'},
    {"9F2F", "ICC PIN Encipherment Public Key Remainder", 'b'},
    {"9F32", "Issuer Public Key Exponent", 'b'},
    {"9F33", "Terminal Capabilities", 'b'},
    {"9F34", "Cardholder Verification Method (CVM) Results", 'b'},
    {"9F35", "Terminal Type", 'n'},
    {"9F36", "Application Transaction Counter (ATC)", 'b'},
    {"9F37", "Unpredictable Number", 'b'},
    {"9F38", "Processing Options Data Object List (PDOL)", 'b'},
    {"9F39", "Point-of-Service (POS) Entry Mode", 'n'},
    {"9F3A", "Amount, Reference Currency", 'b'},
    {"9F3B", "Application Reference Currency", 'n'},
    {"9F3C", "Transaction Reference Currency Code", 'n'},
    {"9F3D", "Transaction Reference Currency Exponent", 'n'},
    {"9F40", "Additional Terminal Capabilities", 'b'},
    {"9F41", "Transaction Sequence Counter", 'n'},
    {"9F42", "Application Currency Code", 'n'},
    {"9F43", "Application Reference Currency Exponent", 'n'},
    {"9F44", "Application Currency Exponent", 'n'},
    {"9F45", "Data Authentication Code", 'b'},
    {"9F46", "ICC Public Key Certificate", 'b'},
    {"9F47", "ICC Public Key Exponent", 'b'},
    {"9F48", "ICC Public Key Remainder", 'b'},
    {"9F49", "Dynamic Data Authentication Data Object List (DDOL)", 'b'},
    {"9F4A", "Static Data Authentication Tag List", 'b'},
    {"9F4B", "Signed Dynamic Application Data", 'b'},
    {"9F4C", "ICC Dynamic Number", 'b'},
    {"9F4D", "Log Entry", 'b'},
    {"9F4E", "Merchant Name and Location", 'a'},
    {"9F4F", "Log Format", 'b'},
    {"9F50", "Offline Accumulator Balance", 'b'},
    {"9F51", "Application Currency Code", 'n'},
    {"9F52", "Application Default Action (ADA)", 'b'},
    {"9F53", "Transaction Category Code", 'a'},
    {"9F56", "Issuer Authentication Indicator", 'b'},
    {"9F5A", "Application Program Identifier (Program ID)", 'b'},
    {"9F5B", "Issuer Script Results", 'b'},
    {"9F5C", "Cumulative Total Transaction Amount Upper Limit", 'b'},
    {"9F5D", "Available Offline Spending Amount", 'b'},
    {"9F5E", "Consecutive Transaction International Upper Limit", 'b'},
    {"9F60", "CVC3 (Track1)", 'b'},
    {"9F61", "CVC3 (Track2)", 'b'},
    {"9F62", "PCVC3 (Track1)", 'b'},
    {"9F63", "PUNATC (Track1)", 'b'},
    {"9F64", "NATC (Track1)", 'b'},
    {"9F65", "PCVC3 (Track2)", 'b'},
    {"9F66", "Terminal Transaction Qualifiers (TTQ)", 'b'},
    {"9F67", "NATC (Track2)", 'b'},
    {"9F68", "Card Additional Processes", 'b'},
    {"9F69", "Card Authentication Related Data", 'b'},
    {"9F6A", "Unpredictable Number (Numeric)", 'n'},
    {"9F6B", "Track 2 Data", 't'},
    {"9F6C", "Card Transaction Qualifiers (CTQ)", 'b'},
    {"9F6D", "Contactless Reader Capabilities", 'b'},
    {"9F6E", "Enhanced Contactless Reader Capabilities / Form Factor Indicator", 'b'},
    {"9F70", "Protected Data Envelope 1", 'b'},
    {"9F74", "VLP Issuer Authorisation Code", 'a'},
    {"9F7C", "Customer Exclusive Data (CED)", 'b'},
    {"9F7E", "Mobile Support Indicator", 'b'},
    {"A5", "File Control Information (FCI) Proprietary Template", 'b'},
    {"BF0C", "File Control Information (FCI) Issuer Discretionary Data", 'b'},
};

// Tags whose value identifies the card or the cardholder.
const char *const sensitive[] = {"56", "57", "5A", "5F20", "99", "9F0B", "9F1F", "9F20", "9F6B"};

}  // namespace

// Looks a tag up by its hexadecimal text, in either case, and returns its row or nullptr when the
// table has none. The row is static and constant, so the pointer stays valid for the whole run and
// is not the caller's to free. Unknown tags are an ordinary result: J_tlv_tag_get_data then falls
// back to format 'b' and J_tlv_tag_name to an empty name. The tag must not come from a null
// pointer, since a string_view cannot be built from one; callers check first.
const TagInfo *find_tag(std::string_view tag) {
    // The rows are spelled in upper case and the comparisons below are exact, so "9f1a" has to
    // become "9F1A" before it can match.
    std::string key = upper_hex(tag);
    // Finds the first row whose tag is not less than the key. The order is that of the text, not
    // of the numeric value or the tag length: "5A" comes before "5F20" because 'A' sorts before
    // 'F', and "5F20" before "61" because '5' sorts before '6'. A row added out of this order can
    // make the search miss it or its neighbours.
    auto it = std::lower_bound(
        std::begin(tags), std::end(tags), key,
        [](const TagInfo &t, const std::string &k) { return k.compare(t.tag) > 0; });
    // The search gives a position even when the tag is absent, so the row must still be compared.
    // "9F" alone stops at the "9F01" row and is rejected here. "DF01" sorts after the last row,
    // "BF0C", and gives the end, which must be tested first because it cannot be dereferenced.
    if (it == std::end(tags) || key != it->tag)
        return nullptr;
    // Turns the iterator into a plain pointer to the table's own row; nothing is copied.
    return &*it;
}

// Tells dump_set whether to print "<masked>" in place of a value. The answer comes from the
// sensitive list alone, not from the table of names, so a tag added to that table is still printed
// in clear until it is listed as sensitive too. A template such as "70" is not listed: dump_set
// opens it and asks about each tag inside, which is how a "5A" within it gets masked.
bool is_sensitive(std::string_view tag) {
    // Without this a lower-case "5a" would match nothing and its value would count as printable.
    std::string key = upper_hex(tag);
    // A plain scan over a few entries, so this list, unlike the table, may be in any order. The
    // whole tag must match: "9F20" is sensitive, "9F2" is not.
    for (const char *s : sensitive)
        if (key == s)
            return true;
    // A tag that is not listed, including one the table does not know, counts as not sensitive.
    return false;
}

// Checks the order that find_tag depends on. Nothing here calls it at run time, so a misplaced row
// shows up only when a test runs it.
bool names_sorted() {
    return std::is_sorted(std::begin(tags), std::end(tags), [](const TagInfo &a, const TagInfo &b) {
        // Byte order by strcmp, the same order the string comparison in find_tag uses; the two
        // must stay in step. Equal neighbours pass, so a tag entered twice is not reported, and
        // find_tag would return the first of the two.
        return std::strcmp(a.tag, b.tag) < 0;
    });
}

}  // namespace jtlv

// Gives the display name of a tag, never NULL, so dump_set can test the first character without a
// check of its own. The text is a constant and must not be handed to J_tlv_free, which overwrites
// and frees what it gets.
const char *J_tlv_tag_name(const char *tag) {
    // Has to come before find_tag, whose string_view parameter would measure the length of a null
    // pointer.
    if (!tag)
        return "";
    const jtlv::TagInfo *t = jtlv::find_tag(tag);
    // An unknown tag gives the same empty text as a null one, so callers cannot tell the two
    // apart.
    return t ? t->name : "";
}
