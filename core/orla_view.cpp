// Names and words of the operator's views, shared by kivadm and the daemon.
#include "core/orla_view.h"

#include "protocol/orla_kivp.h"

namespace {

// Each word fills exactly ORLA_VIEW_WORD_LEN bytes with NUL padding, because orla_view_requested
// compares all 8 bytes: "stats" matches only when three NULs follow it.
constexpr char VIEW_WORDS[][ORLA_VIEW_WORD_LEN] = {
    {0}, {'s', 'e', 'r', 'v', 'e', 'r', 's', 0}, {'t', 'a', 'r', 'g', 'e', 't', 's', 0},
    {'s', 't', 'a', 't', 's', 0, 0, 0}};
constexpr int VIEW_WORD_COUNT = sizeof(VIEW_WORDS) / sizeof(VIEW_WORDS[0]);
// Adding a view kind to the enum without adding its word here stops the build.
static_assert(VIEW_WORD_COUNT == ORLA_VIEW_STATS + 1);

constexpr const char *PDU_KIND_NAMES[ORLA_PDU_KINDS] = {
    "dev_attr_reg",     "dev_attr_qry",     "dev_dereg",     "scn_reg",     "scn",
    "esi",              "heartbeat",        "dev_attr_reg_rsp", "dev_attr_qry_rsp",
    "dev_dereg_rsp",    "scn_reg_rsp",      "scn_rsp",       "esi_rsp",     "other"};

constexpr const char *NVME_CMD_NAMES[ORLA_NVME_CMDS] = {"discover", "connect", "disconnect",
                                                        "other"};

}  // namespace

const char *orla_view_word(int kind)
{
    // Kinds outside 1 to 3 get entry 0, which orla_view_requested skips by starting at
    // ORLA_VIEW_SERVERS, so a query filled for such a kind reads as a request for the status
    // report.
    return kind > ORLA_VIEW_NONE && kind < VIEW_WORD_COUNT ? VIEW_WORDS[kind] : VIEW_WORDS[0];
}

int orla_view_requested(const uint8_t *data, uint16_t data_len)
{
    // A plain JSON status query (data_len 16) is shorter than the 24 bytes a view needs, so it
    // asks for no view.
    if (data_len < ORLA_VIEW_QUERY_LEN)
        return ORLA_VIEW_NONE;
    for (int kind = ORLA_VIEW_SERVERS; kind < VIEW_WORD_COUNT; ++kind)
        if (memcmp(data + ORLA_VIEW_WORD_OFF, VIEW_WORDS[kind], ORLA_VIEW_WORD_LEN) == 0)
            return kind;
    return ORLA_VIEW_NONE;
}

uint16_t orla_view_fill_query(uint8_t *data, int kind, bool json)
{
    // Writes the format word at byte 8 and the view word at byte 16; bytes 0 to 7, the echoed
    // bytes, stay as the caller set them.
    memcpy(data + ORLA_STATUS_FORMAT_OFF, json ? ORLA_STATUS_FORMAT_JSON : ORLA_STATUS_FORMAT_TEXT,
           ORLA_STATUS_FORMAT_LEN);
    memcpy(data + ORLA_VIEW_WORD_OFF, orla_view_word(kind), ORLA_VIEW_WORD_LEN);
    return ORLA_VIEW_QUERY_LEN;
}

int orla_pdu_kind_of(uint16_t function_id)
{
    // Unknown ids land in ORLA_PDU_OTHER, so every result is a valid counter index.
    switch (function_id) {
    case KIVP_DEV_ATTR_REG: return ORLA_PDU_REG;
    case KIVP_DEV_ATTR_QRY: return ORLA_PDU_QRY;
    case KIVP_DEV_DEREG: return ORLA_PDU_DEREG;
    case KIVP_SCN_REG: return ORLA_PDU_SCN_REG;
    case KIVP_SCN: return ORLA_PDU_SCN;
    case KIVP_ESI: return ORLA_PDU_ESI;
    case KIVP_HEARTBEAT: return ORLA_PDU_HEARTBEAT;
    case KIVP_DEV_ATTR_REG_RSP: return ORLA_PDU_REG_RSP;
    case KIVP_DEV_ATTR_QRY_RSP: return ORLA_PDU_QRY_RSP;
    case KIVP_DEV_DEREG_RSP: return ORLA_PDU_DEREG_RSP;
    case KIVP_SCN_REG_RSP: return ORLA_PDU_SCN_REG_RSP;
    case KIVP_SCN_RSP: return ORLA_PDU_SCN_RSP;
    case KIVP_ESI_RSP: return ORLA_PDU_ESI_RSP;
    default: return ORLA_PDU_OTHER;
    }
}

const char *orla_pdu_kind_name(int kind)
{
    // An out-of-range kind reads as "other" instead of indexing past the table.
    return kind >= 0 && kind < ORLA_PDU_KINDS ? PDU_KIND_NAMES[kind] : "other";
}

const char *orla_nvme_cmd_name(int cmd)
{
    return cmd >= 0 && cmd < ORLA_NVME_CMDS ? NVME_CMD_NAMES[cmd] : "other";
}
