// Program entry of quilvar-nogui (and, with the Qt adapter linked, quilvar-gui):
// start-up in a fixed order, the interface pump on the main thread, and the
// fixed tear-down once the service is stopped by the shutdown action.
//
// Exit codes: 0 orderly stop, 1 unusable command line, 2 start-up failure.
// Termination signals are deliberately not handled: they end the process
// without clean-up, which leaves nothing behind that a restart cannot redo.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jdevices/jd_device.h"
#include "jdevices/jd_ipserver.h"
#include "jdevices/jd_strings.h"
#include "jstdlib/event.h"
#include "jstdlib/getopt.h"
#include "jstdlib/io.h"
#include "jstdlib/text.h"
#include "jstdlib/thread.h"
#include "quilvar/crash.h"
#include "quilvar/devices.h"
#include "quilvar/flows/flows.h"
#include "quilvar/gui.h"
#include "quilvar/merchinfo.h"
#include "quilvar/pellox_link.h"
#include "quilvar/pos/comm_conn.h"
#include "quilvar/quilvar.h"
#include "quilvar/settings.h"
#include "quilvar/vocab.h"

namespace {
struct Options {
    std::string config;
    int port = 0;
    bool silent = false;
};

bool opt_int_cb(char s, const char *l, const int *value, void *ctx) {
    if (s != 'p' && strcmp(l, "port") != 0)
        return false;
    if (!value)
        return false;
    static_cast<Options *>(ctx)->port = *value;
    return true;
}

bool opt_str_cb(char s, const char *l, const char *value, void *ctx) {
    if (s != 'c' && strcmp(l, "config") != 0)
        return false;
    static_cast<Options *>(ctx)->config = value ? value : "";
    return true;
}

bool opt_bool_cb(char s, const char *l, bool value, void *ctx) {
    if (s != 's' && strcmp(l, "silent-startup") != 0)
        return false;
    static_cast<Options *>(ctx)->silent = value;
    return true;
}

void *b_run_el_loop(void *) {
    J_event_loop(b_el, 0);
    return nullptr;
}

// Terminals that connect in, from device_server/ipserver (plain) or
// device_server/sslserver (TLS): "type:port;type:port". A piece that is not
// exactly a type and a port is skipped, and a listener that cannot start is
// skipped too, without a word: the service runs on without it. The
// listeners take IPv4, which is what the terminals' own network settings
// speak.
void b_deviceserver_start_int(int id) {
    if (id != B_SET_DEVSRV_IPSERVER && id != B_SET_DEVSRV_SSLSERVER)
        return;
    bool tls = id == B_SET_DEVSRV_SSLSERVER;
    const char *key = b_settings_get_value_key(B_SET_DEVSRV_SSL_KEY);
    const char *cert = b_settings_get_value_key(B_SET_DEVSRV_SSL_CERT);
    const char *cadir = b_settings_get_value_key(B_SET_DEVSRV_SSL_CADIR);
    if (tls && (!key || !*key || !cert || !*cert))
        return;
    const char *value = b_settings_get_value_key(id);
    if (!value || !*value)
        return;
    for (const std::string &piece : J_str_split(value, ';')) {
        std::vector<std::string> parts = J_str_split(piece, ':');
        if (parts.size() != 2)
            continue;
        JD_dev_type_t type = JD_dev_type_from_string(parts[0].c_str());
        uint16_t port = static_cast<uint16_t>(strtoul(parts[1].c_str(), nullptr, 10) & 0xFFFF);
        if (tls)
            JD_ipserver_tls_start(type, port, J_NET_IPV4, key, cert, cadir, nullptr, 0);
        else
            JD_ipserver_start(type, port, J_NET_IPV4, nullptr, 0);
    }
}

void deinit(void) {
    b_gui_hide();
    b_gui_destroy();
    b_txn_deinit();
    b_merchinfo_deinit();
    b_deinit();
    b_logging_deinit();
    crash_handler_deinit();
    destroy_argv0();
    JD_deinit();
}
}  // namespace

int main(int argc, char **argv) {
    Options options;
    memset(ini_error, 0, sizeof ini_error);
    if (argc > 0)
        setup_argv0(argv[0]);
    setup_version();
    setup_build_ts();
    crash_handler_init();

    J_getopt_t *parser = J_getopt_create(nullptr);
    J_getopt_addinteger(parser, 'p', "port", true, "Port override", opt_int_cb);
    J_getopt_addstring(parser, 'c', "config", true, "Configuration file", opt_str_cb);
    J_getopt_addboolean(parser, 's', "silent-startup",
                        "Don't show gui message Quilvar can't start. There will be no feedback if "
                        "Quilvar failed to start.",
                        opt_bool_cb);
    int parsed = J_getopt_parse(parser, argc, argv, nullptr, &options);
    if (parsed != 0)
        printf("USAGE %s [options]\n\nOPTIONS:\n%s\n", argc > 0 ? argv[0] : "quilvar",
               J_getopt_help(parser).c_str());
    J_getopt_destroy(parser);
    if (parsed != 0) {
        crash_handler_deinit();
        destroy_argv0();
        return 1;
    }

    b_el = J_event_create();
    b_read_conf(options.config.c_str(), static_cast<uint32_t>(options.port));
    const char *mode_text = b_settings_get_value_key(B_SET_QUILVAR_GUIMODE);
    b_gui_mode_t mode =
        static_cast<b_gui_mode_t>(b_parse_gui_mode_text(mode_text ? mode_text : ""));

    char err[256] = {};
    bool started = b_gui_init(&argc, argv, mode, err, 255) != 0;
    if (started) {
        gui_up = b_gui_features() != 0;
        started = b_init(err, 255) != 0;
    }
    // Connection tables, the reaper timer, then the listener, which must work.
    if (started)
        started = comm_init(err, 255) != 0;
    if (!started) {
        if (!options.silent) {
            if (gui_up) {
                char msg[256];
                // A long reason is cut to what the buffer holds.
                if (snprintf(msg, sizeof msg, "Quilvar cannnot start:\n\n%s", err) < 0)
                    msg[0] = '\0';
                b_gui_display_error(msg);
            } else {
                fprintf(stderr, "Quilvar cannnot start: %s\n", err);
            }
        }
        comm_deinit();
        J_event_destroy(b_el);
        b_el = nullptr;
        deinit();
        return 2;
    }

    // In this order, results not checked: payment-server link, merchant-
    // information cache, device pool (the transaction tables came up with
    // the connection layer).
    comm_pellox_init();
    b_merchinfo_init();
    b_devices_init();
    // The flows the core starts, now that what they work with is up.
    b_txn_set_flow_ops(&b_flows_txn_ops);
    JD_init();
    b_deviceserver_start_int(B_SET_DEVSRV_IPSERVER);
    b_deviceserver_start_int(B_SET_DEVSRV_SSLSERVER);

    J_thread_t *el_thread = nullptr;
    J_thread_attr_t *attr = J_thread_attr_create();
    J_thread_attr_set_create_joinable(attr);
    int thread_rc = J_thread_create(&el_thread, attr, b_run_el_loop, nullptr);
    J_thread_attr_destroy(attr);
    if (thread_rc != 0) {
        // Without its loop thread the service could never answer anyone.
        if (!options.silent)
            fprintf(stderr, "Quilvar cannnot start: %s\n", "Failed to start the event loop thread");
        comm_deinit();
        J_event_destroy(b_el);
        b_el = nullptr;
        deinit();
        return 2;
    }
    b_start();

    while (b_up()) {
        b_gui_process_events();
        J_thread_sleep(10000);
    }

    b_stop();
    J_event_done_with_disconnect(b_el, 5000);
    J_thread_join(el_thread, nullptr);
    b_logging_log(B_LOG_EVENT, 0, B_LOGID_SYS, "DEINIT Quilvar is exiting ...");
    b_txn_set_flow_ops(nullptr);
    b_devices_deinit();
    comm_pellox_deinit();
    comm_deinit();
    deinit();
    J_event_destroy(b_el);
    b_el = nullptr;
    J_library_cleanup();
    return 0;
}
