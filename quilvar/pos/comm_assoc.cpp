// The table of connections and their transactions; see comm_assoc.h.
#include "quilvar/pos/comm_assoc.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "quilvar/pos/comm_std.h"

namespace {
// Connection to the transactions whose replies go to it.
std::unordered_map<J_io_t *, std::vector<b_txn_t *>> io_tran_map;
}  // namespace

void comm_associate_io_tran(J_io_t *io, b_txn_t *txn) {
    if (!io || !txn || !txn->conn)
        return;
    txn->conn->io = io;
    io_tran_map[io].push_back(txn);
}

J_io_t *comm_assoc_remove(b_txn_t *txn) {
    if (!txn || !txn->conn)
        return nullptr;
    J_io_t *io = txn->conn->io;
    txn->conn->io = nullptr;
    auto it = io_tran_map.find(io);
    if (it == io_tran_map.end())
        return nullptr;
    auto &list = it->second;
    auto pos = std::find(list.rbegin(), list.rend(), txn);
    if (pos != list.rend())
        list.erase(std::next(pos).base());
    return io;
}

size_t comm_assoc_count(J_io_t *io) {
    auto it = io_tran_map.find(io);
    return it == io_tran_map.end() ? 0 : it->second.size();
}

std::vector<b_txn_t *> comm_assoc_take(J_io_t *io) {
    std::vector<b_txn_t *> list;
    auto it = io_tran_map.find(io);
    if (it == io_tran_map.end())
        return list;
    list.swap(it->second);
    io_tran_map.erase(it);
    return list;
}

void comm_assoc_clear(void) {
    io_tran_map.clear();
}

// The connection ends with as many transactions at work as it had, so it
// gains no room to read on from what it held back.
void comm_hand_over_conn(b_txn_t *from, b_txn_t *to) {
    if (!from->conn)
        return;
    J_io_t *io = from->conn->io;
    comm_assoc_remove(from);
    if (to->conn && !to->keep_conn)
        comm_state_destroy(to->conn);
    to->conn = from->conn;
    to->keep_conn = 0;
    from->conn = nullptr;
    comm_associate_io_tran(io, to);
}
