// Names of the library's enumerations and the prompt table.
#include "jdevices/jd_strings.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/jd_internal.h"

namespace {

// Turns the library's numeric codes into text, and some texts back into codes. Plain enumerations
// are matched by value in fixed tables through one shared search, three-bit masks index
// eight-entry tables, and connection masks are split and joined at '|'. Prompts take another path:
// a static table is loaded once into a map for each language, built by the first lookup or ahead
// of time by JD_init_translations, and shared under one mutex. Only JD_conns_to_string returns
// memory the caller must free.
struct Name {
    int value;
    const char *text;
};

// The array is taken by reference so that N is deduced: a table needs no end marker, and a new row
// is found without touching any count. The scan compares whole values and stops at the first
// match, so row order matters only if a value appears twice.
template <size_t N>
const char *lookup(const Name (&table)[N], int value, const char *fallback = "UNKNOWN") {
    for (const Name &n : table)
        if (n.value == value)
            return n.text;
    return fallback;
}

// Kept in the order of JD_result_t: the service puts these texts in its
// replies, so they are part of what POS software sees.
const Name result_names[] = {
    {JD_RESULT_NONE, "NONE"},
    {JD_RESULT_SUCCESS, "SUCCESS"},
    {JD_RESULT_FUNCNOTSUPPORTED, "FUNCNOTSUPPORTED"},
    {JD_RESULT_CANNOTRUN, "CANNOTRUN"},
    {JD_RESULT_VERSIONNOTSUPPORTED, "VERSIONNOTSUPPORTED"},
    {JD_RESULT_INVALIDUSE, "INVALIDUSE"},
    {JD_RESULT_PARAMNOTSUPPORTED, "PARAMNOTSUPPORTED"},
    {JD_RESULT_NOTFOUND, "NOTFOUND"},
    {JD_RESULT_OPRUNNING, "OPRUNNING"},
    {JD_RESULT_NOTOPEN, "NOTOPEN"},
    {JD_RESULT_ALREADYOPEN, "ALREADYOPEN"},
    {JD_RESULT_MUSTREBOOT, "MUSTREBOOT"},
    {JD_RESULT_GENERICFAIL, "GENERICFAIL"},
    {JD_RESULT_DEVICECONNUNSUPPORTED, "DEVICECONNUNSUPPORTED"},
    {JD_RESULT_DEVICE_SWAPPED, "DEVICE_SWAPPED"},
    {JD_RESULT_DEVICE_UNSUPPORTED, "DEVICE_UNSUPPORTED"},
    {JD_RESULT_DEVICE_ERROR, "DEVICE_ERROR"},
    {JD_RESULT_DEVICE_DISCONNECTED, "DEVICE_DISCONNECTED"},
    {JD_RESULT_DECLINE, "DECLINE"},
    {JD_RESULT_CANCEL, "CANCEL"},
    {JD_RESULT_CORRECTION, "CORRECTION"},
    {JD_RESULT_TIMEOUT, "TIMEOUT"},
    {JD_RESULT_BADREAD, "BADREAD"},
    {JD_RESULT_MACFAILURE, "MACFAILURE"},
    {JD_RESULT_BADPIN, "BADPIN"},
    {JD_RESULT_CARDDECLINE, "CARDDECLINE"},
    {JD_RESULT_CARDREMOVED, "CARDREMOVED"},
    {JD_RESULT_EXPIRED, "EXPIRED"},
    {JD_RESULT_CARDAPPBLOCKED, "CARDAPPBLOCKED"},
    {JD_RESULT_UNSUPPORTEDCARD, "UNSUPPORTEDCARD"},
    {JD_RESULT_CHIPCARDSWIPED, "CHIPCARDSWIPED"},
    {JD_RESULT_FAILURE_ICC, "FAILURE_ICC"},
    {JD_RESULT_FAILURE_CLESS, "FAILURE_CLESS"},
    {JD_RESULT_CLESS_OVERLIMIT, "CLESS_OVERLIMIT"},
    {JD_RESULT_DEVICENOTLOADED, "DEVICENOTLOADED"},
};

// Matched by equality, so neither the order of the rows nor gaps between the values matter.
const Name loglevel_names[] = {
    {JD_LOG_NONE, "NONE"}, {JD_LOG_ERROR, "ERROR"},   {JD_LOG_WARN, "WARN"},
    {JD_LOG_INFO, "INFO"}, {JD_LOG_DETAIL, "DETAIL"}, {JD_LOG_TRACE, "TRACE"},
    {JD_LOG_IO, "IO"},     {JD_LOG_DEBUG, "DEBUG"},
};

// These short codes survive a round trip: JD_lang_from_string takes "FR" and "ES" in any case and
// answers English for everything else, "EN" included.
const Name lang_names[] = {
    {JD_LANG_ENGLISH, "EN"}, {JD_LANG_SPANISH, "ES"}, {JD_LANG_FRENCH, "FR"}};
// For display only. JD_lang_from_string doesn't know these, so "FRANCAIS" passed to it comes back
// as English.
const Name lang_long_names[] = {
    {JD_LANG_ENGLISH, "ENGLISH"}, {JD_LANG_SPANISH, "ESPANOL"}, {JD_LANG_FRENCH, "FRANCAIS"}};

// There is no row for "no type": a value outside these three reads as "UNKNOWN".
const Name pin_type_names[] = {{JD_PIN_TYPE_DUKPT, "DUKPT"},
                               {JD_PIN_TYPE_MS, "MASTERSESSION"},
                               {JD_PIN_TYPE_SECURITY_CODE, "SECCODE"}};

// One row for one kind. A mask with several kinds set is not split by this table;
// JD_conns_to_string walks the bits and looks each one up here.
const Name conn_names[] = {
    {JD_CONN_NONE, "NONE"},           {JD_CONN_HID, "HID"}, {JD_CONN_SERIAL, "SERIAL"},
    {JD_CONN_BLUETOOTH, "BLUETOOTH"}, {JD_CONN_IP, "IP"},   {JD_CONN_IPCLIENT, "IPCLIENT"},
};

// Lower case, unlike the tables above; JD_inputtype_to_str passes its own lower-case fallback to
// match.
const Name inputtype_names[] = {
    {JD_INPUTTYPE_NONE, "none"},
    {JD_INPUTTYPE_PHONENUM, "phonenum"},
    {JD_INPUTTYPE_INVOICENUM, "invoicenum"},
    {JD_INPUTTYPE_ZIP, "zip"},
};

// Indexed by the low three bits.
const char *const interface_names[8] = {
    "NONE",
    "MSR",
    "CONTACT",
    "CONTACT|MSR",
    "CONTACTLESS",
    "CONTACTLESS|MSR",
    "CONTACT|CONTACTLESS",
    "CONTACT|CONTACTLESS|MSR",
};
// The index is the mask itself: bit 0 is EXP, bit 1 CVV and bit 2 ZIP, so 5 (1 + 4) finds
// "EXP|ZIP". Moving an entry changes the meaning of a mask.
const char *const keyedverify_names[8] = {
    "NONE", "EXP", "CVV", "EXP|CVV", "ZIP", "EXP|ZIP", "CVV|ZIP", "EXP|CVV|ZIP",
};

// Only tables of exactly eight entries are accepted, which keeps the index from the low three bits
// in range. Higher bits are dropped when a low one is set: 9 reads like 1.
const char *name_of_low_bits(const char *const (&names)[8], uint32_t bits) {
    if (bits == 0)
        return "NONE";
    // Only unknown bits are set. Without this test 8 would index entry 0 and read as "NONE",
    // though something was asked for.
    if ((bits & 7) == 0)
        return "UNKNOWN";
    return names[bits & 7];
}

// One row of the prompt table. The three texts have the same type, so a row with its languages in
// the wrong order still compiles; the order is English, French, Spanish.
struct Prompt {
    // Zero is reserved for the end row and can't be the id of a prompt.
    uint64_t id;
    const char *english;
    const char *french;
    const char *spanish;
};

// The prompt table, ended by id 0. Terminals show these texts as they are:
// keep the spelling (trailing blanks too) exactly, even where it looks odd.
const Prompt lang_table_static[] = {
    {JD_MSG_UNKNOWN, "UNKNOWN", "INCONNU", "DESCONOCIDO"},
    {JD_MSG_TRANSACTION_CANCELED, "TRANSACTION CANCELED", "OPERATION ANNULEE",
     "TRANSACCION CANCELADA"},
    {JD_MSG_CANCELED, "CANCELED", "ANNULE", "CANCELADO"},
    {JD_MSG_CANCEL, "CANCEL", "ANNULER", "CANCELAR"},
    {JD_MSG_CARD_NOT_SUPPORTED, "CARD NOT SUPPORTED", "CARTE NON ACCEPTEE", "TARJETA NO ACEPTADA"},
    {JD_MSG_SWIPE_OR_USE_OTHER_CARD, "SWIPE OR USE OTHER CARD",
     "GLISSER OU UTILISER UNE AUTRE CARTE", "DESLICE O UTILIZAR OTRA TARJETA"},
    {JD_MSG_FALLBACK_NOT_SUPPORTED, "FALLBACK NOT SUPPORTED", "REPLI NON ACCEPTEE",
     "NO SE PUEDE REINTENTAR"},
    {JD_MSG_TRANSACTION_NOT_COMPLETED, "TRANSACTION NOT COMPLETED", "OPERATION NON COMPLETEE",
     "TRANSACCION NO COMPLETADA"},
    {JD_MSG_TRANSACTION_NOT_APPROVED, "TRANSACTION NOT APPROVED", "OPERATION REFUSEE",
     "TRANSACCION NO APROBADA"},
    {JD_MSG_APPROVED, "APPROVED", "APPROUVEE", "APROBADO"},
    {JD_MSG_THANK_YOU, "THANK YOU", "MERCI", "GRACIAS"},
    {JD_MSG_YES, "YES", "OUI", "SI"},
    {JD_MSG_NO, "NO", "NON", "NO"},
    {JD_MSG_ADD_A_TIP, "ADD A TIP", "AJOUTER UN ASTUCE", "AGREGAR UNA PROPINA"},
    {JD_MSG_TIP_PERCENT, "TIP PERCENT", "ASTUCE POUR CENT", "TIP CIENTO"},
    {JD_MSG_TIP_AMOUNT, "TIP AMOUNT", "MONTANT POINTE", "CANTIDAD TIP"},
    {JD_MSG_CASHBACK_AMOUNT, "CASHBACK AMOUNT", "MONTANT CASHBACK", "CANTIDAD CASHBACK"},
    {JD_MSG_CASHBACK_MAX_EXCEEDED, "CASHBACK MAX EXCEEDED", "CASHBACK MAX DEPASSE",
     "CASHBACK MAXIMO EXCEDIDO"},
    {JD_MSG_OTHER, "OTHER", "AUTRE", "OTRO"},
    {JD_MSG_PURCHASE, "PURCHASE", "ACHAT", "COMPRA"},
    {JD_MSG_RETURN, "RETURN", "REMISE D'ACHAT", "REEMBOLSO"},
    {JD_MSG_REFUND, "REFUND", "REMISE D'ACHAT", "REEMBOLSO"},
    {JD_MSG_CREDIT, "CREDIT", "CREDIT", "CREDITO"},
    {JD_MSG_DEBIT, "DEBIT", "DEBIT", "DEBITO"},
    {JD_MSG_GIFT, "GIFT", "MAGASIN", "TIENDA"},
    {JD_MSG_EBTFS, "EBTFS", "EBTFS", "EBTFS"},
    {JD_MSG_EBT_FOOD, "EBT FOOD", "EBT ALIMENTS", "EBT COMIDA"},
    {JD_MSG_EBTCB, "EBTCB", "EBTCB", "EBTCB"},
    {JD_MSG_EBT_CASH, "EBT CASH", "EBT ESPECES", "EBT EFECTIVO"},
    {JD_MSG_BALANCE_INQUIRY, "BALANCE INQUIRY", "DEMANDE DE SOLDE", "CONSULTA BALANCE"},
    {JD_MSG_VERIFICATION, "VERIFICATION", "VERIFICATION", "VERIFICACION"},
    {JD_MSG_ACTIVATION, "ACTIVATION", "ACTIVATION", "ACTIVACION"},
    {JD_MSG_RELOAD, "RELOAD", "RECHARGER", "RECARGAR"},
    {JD_MSG_CASHOUT, "CASHOUT", "ENCAISSEMENT", "COBRAR"},
    {JD_MSG_ADMINISTRATIVE, "ADMINISTRATIVE", "ADMINISTRATIF", "ADMINISTRATIVO"},
    {JD_MSG_NON_FINANCIAL, "NON FINANCIAL", "NON FINANCIER", "NO FINANCIERO"},
    {JD_MSG_PLEASE_REMOVE_CARD, "PLEASE REMOVE CARD", "RETIRER LA CARTE SVP",
     "RETIRE LA TARGETA PF"},
    {JD_MSG_SELECT_PAYMENT_TYPE, "SELECT PAYMENT TYPE", "CHOISIR PAIEMENT", "ESCOJA PAGO"},
    {JD_MSG_PAYMENT_TYPE, "PAYMENT TYPE", "CHOISIR PAIEMENT", "ESCOJA PAGO"},
    {JD_MSG_BAD_READ, "BAD READ", "MAL INTERPRETER", "LECTURA INVALIDA"},
    {JD_MSG_CHIP_READ_FAILED, "CHIP READ FAILED", "PUCE LECTURE A ECHOUE", "LECTURA DE CHIP FALLO"},
    {JD_MSG_TAP_FAILED, "TAP FAILED", "TAPEZ PAS", "TAP FALLO"},
    {JD_MSG_PLEASE_WAIT, "PLEASE WAIT", "UN MOMENT SVP", "POR FAVOR ESPERE"},
    {JD_MSG_CHEQUING, "CHEQUING", "CHEQUE", "CHEQUE"},
    {JD_MSG_SAVINGS, "SAVINGS", "EPARGNE", "AHORROS"},
    {JD_MSG_SELECT_ACCOUNT, "SELECT ACCOUNT", "QUEL COMPTE", "ESCOJA CUENTA"},
    {JD_MSG_RETRY, "RETRY", "REESSAYER", "RE-ENTRE"},
    {JD_MSG_FOOD_AMOUNT, "FOOD AMOUNT", "MONTANT ALIMENTAIRE", "ALIMENTO CANTIDAD"},
    {JD_MSG_PIN_ERROR, "PIN ERROR", "NIP ERROR", "ERROR DE PIN"},
    {JD_MSG_ACCOUNT_ERROR, "ACCOUNT ERROR", "COMPTE ERROR", "ERROR DE CUENTA"},
    {JD_MSG_ERROR, "ERROR", "ERROR", "ERROR"},
    {JD_MSG_NOT_ACCEPTED, "NOT ACCEPTED", "PAS ACCEPTE", "NO ACEPTADO"},
    {JD_MSG_PLEASE_RETRY, "PLEASE RETRY", "REESSAYER SVP", "POR FAVOR RE-ENTRE"},
    {JD_MSG_DECLINED_BY_CARD, "DECLINED BY CARD", "REFUSE PAR CARTE", "RECHAZADO POR LA TARJETA"},
    {JD_MSG_NOT_LOADED, "NOT LOADED", "PAS CHARGÉ", "NO INICIALIZADO"},
    {JD_MSG_DECLINED, "DECLINED", "REFUSE", "RECHAZADO"},
    {JD_MSG_LOADING, "LOADING...", "CHARGEMENT...", "INICIALIZANDO..."},
    {JD_MSG_CONFIGURING, "CONFIGURING", "CONFIGURATION", "CONFIGURAR"},
    {JD_MSG_REBOOTING, "REBOOTING", "REDEMARRAGE", "REINICIAR"},
    {JD_MSG_DATA_SENT_TO_POS, "DATA SENT TO POS", "DONNEES ENVOYE A POS", "DATA ENVIADA AL POS"},
    {JD_MSG_AMOUNT, "AMOUNT", "MONTANT", "CANTIDAD"},
    {JD_MSG_AMOUNT_OK, "AMOUNT OK?", "MONTANT OK?", "CANTIDAD OK?"},
    {JD_MSG_SELECT_LANGUAGE, "SELECT LANGUAGE", "QUEL LANGUAGE", "ESCOJAL LENGUAJE"},
    {JD_MSG_SELECT_APPLICATION, "SELECT APPLICATION", "QUEL APPLICATION", "CUAL APLICACION"},
    {JD_MSG_SELECT_APP, "SELECT APP.", "QUEL APPLICATION", "CUAL APLICACION"},
    {JD_MSG_APPLICATION_OK, "APPLICATION OK?", "APPLICATION OK?", "APLICACION OK?"},
    {JD_MSG_PIN, "PIN", "NIP", "PIN"},
    {JD_MSG_ENTER_PIN_AND_OK, "ENTER PIN AND OK", "COMPOSEZ NIP +OK", "ENTRE PIN +OK"},
    {JD_MSG_PIN_ERROR_RETRY, "PIN ERROR - RETRY", "NIP ERROR - REESSAYER",
     "ERROR DE PIN - RE-ENTRE"},
    {JD_MSG_LAST_PIN_TRY, "LAST PIN TRY", "DERNIER NIP TEST", "PIN ULTIMO ATENTO"},
    {JD_MSG_ZIP_CODE, "ZIP CODE", "ZIP CODE", "CODIGO POSTAL"},
    {JD_MSG_ENTER_ZIP_CODE, "ENTER ZIP CODE", "ENTREZ ZIP CODE", "ENTRE CODIGO POSTAL"},
    {JD_MSG_PHONE_NUMBER, "PHONE NUMBER", "NO TEL", "NUMERO TELEFONO"},
    {JD_MSG_ENTER_PHONE_NUMBER, "ENTER PHONE NUMBER", "ENTREZ NO TEL", "ENTRE NUMERO TELEFONO"},
    {JD_MSG_ENTER_INVOICE_NUMBER, "ENTER INVOICE NUMBER", "ENTREZ NO FACTURE",
     "ENTRE NUMERO FACTURA"},
    {JD_MSG_PLEASE_SIGN, "PLEASE SIGN", "VEUILLEZ SIGNER", "POR FAVOR FIRMA"},
    {JD_MSG_OR, "OR", "OU", "O"},
    {JD_MSG_AND, "AND", "ET", "Y"},
    {JD_MSG_INSERT, "INSERT", "INSEREZ ", "INSERTE"},
    {JD_MSG_SWIPE, "SWIPE", "GLISSER", "DESLICE"},
    {JD_MSG_TAP, "TAP", "TAPEZ", "ACERQUE "},
    {JD_MSG_INSERT_SWIPE_OR_TAP, "INSERT SWIPE OR TAP", "INSEREZ GLISSER TAPEZ",
     "INSERTE ACERQUE DESLICE"},
    {JD_MSG_INSERT_OR_TAP_CARD, "INSERT OR TAP CARD", "INSEREZ OU TAPEZ", "INSERTE O ACERQUE"},
    {JD_MSG_INSERT_OR_SWIPE_CARD, "INSERT OR SWIPE CARD", "INSEREZ OU GLISSER",
     "INSERTE O DESLICE"},
    {JD_MSG_SWIPE_OR_TAP_CARD, "SWIPE OR TAP CARD", "GLISSER OU TAPEZ", "DESLICE O ACERQUE"},
    {JD_MSG_INSERT_CARD, "INSERT CARD", "INSEREZ LA CARTE", "INSERTE LA TARJETA"},
    {JD_MSG_SWIPE_CARD, "SWIPE CARD", "GLISSER LA CARTE", "DESLICE LA TARJETA"},
    {JD_MSG_TAP_CARD, "TAP CARD", "TAPEZ LA CARTE", "ACERQUE LA TARJETA"},
    {JD_MSG_UP, "UP", "HAUT", "ARRIBA"},
    {JD_MSG_DOWN, "DOWN", "BAS", "ABAJO"},
    {JD_MSG_SELECT, "SELECT", "CHOISIR", "ESCOJA"},
    {0, nullptr, nullptr, nullptr},
};

// Library-wide lookup tables built from the prompt table. They only point at
// the static texts above, so a text handed out stays valid even when the
// tables are destroyed and built again. Drivers on the IP server's thread
// and callers on their own loops look texts up at the same time, hence the
// lock; it is held only for one map lookup.
struct Translations {
    // One loop fills all three, so an id is either in every map or in none.
    std::unordered_map<uint64_t, const char *> english, french, spanish;
};
// Guards the pointer below as well as the maps behind it. The mutex is not recursive: code that
// holds it must not call JD_msg_to_string, which locks it again.
std::mutex translations_lock;
// Null means not built: before the first use, and again after JD_deinit_translations.
std::unique_ptr<Translations> translations;

// The caller must hold translations_lock; testing the pointer and filling it are one step only
// under that lock. Once the maps exist the call returns at once, so each lookup can afford to make
// it.
void build_translations_locked() {
    if (translations)
        return;
    auto t = std::make_unique<Translations>();
    // More than the rows in the prompt table, so filling the maps causes no rehash. It is a speed
    // hint and not a limit; a longer table still works.
    t->english.reserve(128);
    t->french.reserve(128);
    t->spanish.reserve(128);
    // Stops at the first row with id 0, so a row placed after the end marker is never seen. If an
    // id appears twice, emplace keeps the earlier row's texts and ignores the later ones.
    for (const Prompt *p = lang_table_static; p->id != 0; ++p) {
        t->english.emplace(p->id, p->english);
        t->french.emplace(p->id, p->french);
        t->spanish.emplace(p->id, p->spanish);
    }
    // Published only when complete. If an allocation throws earlier, the shared pointer is still
    // null and the next lookup starts the build afresh.
    translations = std::move(t);
}

// Takes the lock through JD_msg_to_string, so it must be called without it. The answer is in the
// asked language, "INCONNU" for French, and in English for a language without a map.
const char *unknown_prompt(int language) {
    return JD_msg_to_string(language, JD_MSG_UNKNOWN);
}

}  // namespace

extern "C" {

// Takes any integer. A code without a row gives "UNKNOWN" and not null, so the answer can go
// straight into a format string.
const char *JD_result_to_str(int result) {
    return lookup(result_names, result);
}
const char *JD_loglevel_to_str(int tag) {
    return lookup(loglevel_names, tag);
}
// An unlisted language gives "UNKNOWN" here, while JD_msg_to_string answers the same value with
// English prompts.
const char *JD_lang_to_string(int language) {
    return lookup(lang_names, language);
}
const char *JD_lang_to_string_long(int language) {
    return lookup(lang_long_names, language);
}
const char *JD_pin_type_to_string(int type) {
    return lookup(pin_type_names, type);
}
// Expects a single kind, as JD_CONN_NONE or one bit of a mask.
const char *JD_conn_to_string(int kind) {
    return lookup(conn_names, kind);
}
// Device type names (the driver table's) are what callers put in requests
// (b_devicetype) and what the device lists show, hence lower case.
const char *JD_dev_type_to_str(int type) {
    // The driver table is the only source of these names, so a new driver is covered without a
    // change here. If several entries share a type, the first one names it.
    for (const JD_driver_entry_t &e : jd_drivers())
        if ((int)e.type == type)
            return e.name;
    return "UNKNOWN";
}
// The fallback is spelled out because the default one is upper case.
const char *JD_inputtype_to_str(int type) {
    return lookup(inputtype_names, type, "unknown");
}

// Bit values are 1 for MSR, 2 for CONTACT and 4 for CONTACTLESS, so 6 gives "CONTACT|CONTACTLESS".
// The names in a joined text don't follow bit order throughout: 3 gives "CONTACT|MSR". Code that
// compares these texts must use the table's own spelling.
const char *JD_interface_to_string(uint32_t bits) {
    return name_of_low_bits(interface_names, bits);
}
// Same rules as for interfaces: 0 gives "NONE", 6 gives "CVV|ZIP", and 8 alone gives "UNKNOWN".
const char *JD_keyedverify_to_string(uint32_t bits) {
    return name_of_low_bits(keyedverify_names, bits);
}

// Can't fail: null, an empty text and an unknown language all give English, so a caller can't tell
// a wrong setting from a wanted "en".
JD_lang_t JD_lang_from_string(const char *text) {
    if (text != nullptr) {
        if (strcasecmp(text, "fr") == 0)
            return JD_LANG_FRENCH;
        if (strcasecmp(text, "es") == 0)
            return JD_LANG_SPANISH;
    }
    return JD_LANG_ENGLISH;
}

// Reverse of JD_dev_type_to_str, but blind to case. Null and an unknown name both give
// JD_DEV_TYPE_NONE.
JD_dev_type_t JD_dev_type_from_string(const char *text) {
    if (text == nullptr)
        return JD_DEV_TYPE_NONE;
    for (const JD_driver_entry_t &e : jd_drivers())
        if (strcasecmp(text, e.name) == 0)
            return e.type;
    return JD_DEV_TYPE_NONE;
}

// Reads a list such as "hid|IP" into a mask, in any case and order. Unknown words are skipped
// without an error and a repeated word sets its bit once, so "HID|foo|hid" gives just the HID bit.
// Blanks are not trimmed: " HID" matches nothing. An empty text gives 0, the same as null.
uint32_t JD_conn_from_string(const char *text) {
    if (text == nullptr)
        return 0;
    // Only the kinds a caller can open itself; IPCLIENT objects are made by
    // the IP server when a terminal dials in.
    static const Name wanted[] = {{JD_CONN_HID, "HID"},
                                  {JD_CONN_SERIAL, "SERIAL"},
                                  {JD_CONN_BLUETOOTH, "BLUETOOTH"},
                                  {JD_CONN_IP, "IP"}};
    uint32_t bits = 0;
    const char *p = text;
    for (;;) {
        // The text is the caller's and const, so each word is measured in place and not cut out.
        const char *end = std::strchr(p, '|');
        size_t len = end ? size_t(end - p) : std::strlen(p);
        // Equal length is required before the letters are compared. Otherwise "IPCLIENT" would
        // match "IP" by its first two letters.
        for (const Name &n : wanted)
            if (len == std::strlen(n.text) && strncasecmp(p, n.text, len) == 0)
                bits |= uint32_t(n.value);
        if (!end)
            break;
        // After a trailing '|' this points at the terminator; the next round sees a word of length
        // 0, which matches nothing, and ends.
        p = end + 1;
    }
    return bits;
}

// Joins the names of the set bits in the fixed order of the list below, whatever order the caller
// had in mind. Unknown bits are left out, and a mask with no known bit gives "NONE".
// JD_conn_from_string reads the text back, except for IPCLIENT, which it doesn't accept.
char *JD_conns_to_string(uint32_t bits) {
    std::string out;
    for (uint32_t bit :
         {JD_CONN_HID, JD_CONN_SERIAL, JD_CONN_BLUETOOTH, JD_CONN_IP, JD_CONN_IPCLIENT}) {
        if ((bits & bit) == 0)
            continue;
        // The separator goes in front of the second and later names, so none is left over at
        // either end.
        if (!out.empty())
            out += '|';
        out += JD_conn_to_string(int(bit));
    }
    if (out.empty())
        out = "NONE";
    // Handed to C callers, who free it with free().
    return strdup(out.c_str());
}

// Returns null for an id without a row, 0 included; callers that print the text must check. The
// maps are built here if need be, so JD_init_translations need not have run.
const char *JD_msg_to_string(int language, uint64_t id) {
    std::lock_guard<std::mutex> guard(translations_lock);
    build_translations_locked();
    // A language other than Spanish or French uses the English map. The reference is valid only
    // while the guard is held, since JD_deinit_translations may destroy the maps right after.
    const auto &table = language == JD_LANG_SPANISH  ? translations->spanish
                        : language == JD_LANG_FRENCH ? translations->french
                                                     : translations->english;
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
}

// Goes through a prompt id, so the text is the one the terminals show: a refund in French reads
// "REMISE D'ACHAT". Each id chosen below has a row in the prompt table, so the result is not null;
// a new case must keep to that.
const char *JD_trantype_to_str(int language, int trantype) {
    uint64_t id;
    switch (trantype) {
        case JD_TRANTYPE_PURCHASE:
            id = JD_MSG_PURCHASE;
            break;
        case JD_TRANTYPE_REFUND:
            id = JD_MSG_REFUND;
            break;
        case JD_TRANTYPE_VERIFICATION:
            id = JD_MSG_VERIFICATION;
            break;
        case JD_TRANTYPE_BALANCE:
            id = JD_MSG_BALANCE_INQUIRY;
            break;
        case JD_TRANTYPE_ACTIVATION:
            id = JD_MSG_ACTIVATION;
            break;
        case JD_TRANTYPE_RELOAD:
            id = JD_MSG_RELOAD;
            break;
        case JD_TRANTYPE_CASHOUT:
            id = JD_MSG_CASHOUT;
            break;
        case JD_TRANTYPE_ADMIN:
            id = JD_MSG_ADMINISTRATIVE;
            break;
        case JD_TRANTYPE_NONFINANCIAL:
            id = JD_MSG_NON_FINANCIAL;
            break;
        // Leaves at once, since id has no value on this path.
        default:
            return unknown_prompt(language);
    }
    return JD_msg_to_string(language, id);
}

// Optional: it moves the cost of building from the first lookup to a moment the caller picks.
// Calling it again does nothing while the maps exist.
void JD_init_translations(void) {
    std::lock_guard<std::mutex> guard(translations_lock);
    build_translations_locked();
}

// Calls are not counted: one call drops the maps however often JD_init_translations ran. A later
// lookup builds them again.
void JD_deinit_translations(void) {
    std::lock_guard<std::mutex> guard(translations_lock);
    translations.reset();
}

}  // extern "C"
