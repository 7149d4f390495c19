// Helpers the payment's flows share; see flow_steps.h.
#include "quilvar/flows/flow_steps.h"

#include "jdevices/jd_types.h"
#include "jstdlib/ini.h"
#include "quilvar/devices.h"
#include "quilvar/encdict.h"
#include "quilvar/vocab.h"

b_flow_devres::b_flow_devres(b_txn_t *txn) {
    // The destructor frees kvs, so strings read from it must be copied before the process state
    // returns.
    result = b_devices_get_res(txn, &kvs);
}

b_flow_devres::~b_flow_devres() {
    J_kvs_destroy(kvs);
}

int b_flow_device_result(b_txn_t *txn, int result, const J_kvs_t *kvs) {
    switch (result) {
        case JD_RESULT_CANCEL:
            b_txn_set_result(txn, B_ERR_CANCELED, "Canceled");
            return J_SM_ERROR;
        case JD_RESULT_CORRECTION:
            // A correction ends the step as done, not as an error. The caller's post step has to
            // look at txn->correction, or the payment would go on as if the question had been
            // answered.
            txn->correction = 1;
            return J_SM_DONE;
        case JD_RESULT_TIMEOUT:
            b_txn_set_result(txn, B_ERR_TIMEOUT, "%s", b_devices_error(kvs, "Timeout").c_str());
            return J_SM_ERROR;
        default:
            b_txn_set_result(txn, B_ERR_FAILURE2, "%s", b_devices_error(kvs, "Failure").c_str());
            return J_SM_ERROR;
    }
}

bool b_flow_kvs_true(const J_kvs_t *kvs, const char *key) {
    const char *v = kvs ? J_kvs_get(kvs, key) : nullptr;
    return v && *v && J_ini_truth(v, false);
}

bool b_flow_card_has(const b_txn_t *txn, const char *key) {
    if (!txn->card.carddata)
        return false;
    char *v = b_enc_dict_get_direct(txn->card.carddata, key);
    // The test is made before the value is freed, as v must not be read afterwards.
    bool has = v && *v;
    b_enc_dict_free_value(v);
    return has;
}

void b_flow_card_merge(b_txn_t *txn, const J_kvs_t *kvs) {
    if (!kvs)
        return;
    // Working on a copy lets the "error" entry be dropped, so that it does not become card data,
    // while the caller's dictionary stays whole.
    J_kvs_t *copy = J_kvs_copy(kvs);
    J_kvs_remove(copy, "error");
    b_enc_dict_merge_dict(&txn->card.carddata, copy);
}
