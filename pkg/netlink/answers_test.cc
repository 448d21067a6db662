// The exchange rules of Socket applied to hand-made datagrams (no kernel):
// what ends an exchange, what fails it, what reaches the callback.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/netlink/socket.h"

namespace netlink {
namespace {

// The sequence and port that Msg stamps by default and that each state expects, so a message
// counts as an answer unless a case overrides one of them.
constexpr uint32_t kSeq = 41, kPort = 7;

// One message: header and a 4-byte payload (the error code for ERROR/DONE).
std::vector<uint8_t> Msg(uint16_t type, uint16_t flags, int32_t payload, uint32_t seq = kSeq, uint32_t pid = kPort) {
  // NLMSG_HDRLEN is 16, so nlmsg_len is 20. That is already a multiple of 4, which lets Cat join
  // messages without padding between them.
  nlmsghdr h{NLMSG_HDRLEN + 4, type, flags, seq, pid};
  std::vector<uint8_t> out(sizeof h + 4);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, &payload, 4);
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HandleAnswersTest, EndsFailsOrContinuesByTheRules) {
  // Lies above the control types such as NLMSG_ERROR and NLMSG_DONE, so HandleAnswers treats it as
  // data for the callback.
  constexpr uint16_t kData = 0x20;
  struct Case {
    const char* name;
    uint16_t req_flags;
    std::vector<uint8_t> datagram;
    std::string want;  // "done", "more" or the error text
    // Callback runs expected, counted also when the exchange fails.
    int delivered;
    bool interrupted;
  };
  // In the interrupted dump, message 1 is delivered; message 2 sets state.interrupted before the
  // callback check, so 2 and 3 are both withheld. DONE still ends the exchange, giving "done", 1,
  // true.
  const Case cases[] = {
      {"ack ends", NLM_F_ACK, Cat({Msg(kData, 0, 1), Msg(NLMSG_ERROR, 0, 0)}), "done", 1, false},
      {"kernel errno", NLM_F_ACK, Msg(NLMSG_ERROR, 0, -17), "file exists", 0, false},
      {"code that is no errno", NLM_F_ACK, Msg(NLMSG_ERROR, 0, INT_MIN),
       "netlink answer with error code -2147483648, not an errno", 0, false},
      {"positive code", NLM_F_ACK, Msg(NLMSG_ERROR, 0, 5), "netlink answer with error code 5, not an errno", 0,
       false},
      {"other sequence skipped", NLM_F_ACK, Cat({Msg(kData, 0, 1, kSeq + 1), Msg(NLMSG_ERROR, 0, 0)}), "done", 0,
       false},
      {"wrong port", NLM_F_ACK, Msg(kData, 0, 1, kSeq, 9), "Wrong pid 9, expected 7", 0, false},
      {"dump goes on past a stray ack", NLM_F_DUMP | NLM_F_ACK,
       Cat({Msg(kData, NLM_F_MULTI, 1), Msg(NLMSG_ERROR, 0, 0), Msg(kData, NLM_F_MULTI, 2)}), "more", 2, false},
      {"dump ends at DONE", NLM_F_DUMP, Cat({Msg(kData, NLM_F_MULTI, 1), Msg(NLMSG_DONE, NLM_F_MULTI, 0)}), "done",
       1, false},
      {"DONE with an error", NLM_F_DUMP, Msg(NLMSG_DONE, NLM_F_MULTI, -4), "interrupted system call", 0, false},
      {"interrupted dump delivers nothing more", NLM_F_DUMP,
       Cat({Msg(kData, NLM_F_MULTI, 1), Msg(kData, NLM_F_MULTI | NLM_F_DUMP_INTR, 2), Msg(kData, NLM_F_MULTI, 3),
            Msg(NLMSG_DONE, NLM_F_MULTI, 0)}),
       "done", 1, true},
      {"lone answer ends", 0, Cat({Msg(kData, 0, 1), Msg(kData, 0, 2)}), "done", 1, false},
      {"multi-part answer waits", 0, Msg(kData, NLM_F_MULTI, 1), "more", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because HandleAnswers sets interrupted and never clears it.
    AnswerState state{kSeq, kPort, c.req_flags};
    int delivered = 0;
    std::vector<uint8_t> buf = c.datagram;  // vector storage is aligned
    auto got = HandleAnswers(buf.data(), buf.size(), state, [&](const nlmsghdr*) {
      ++delivered;
      return base::Ok();
    });
    // Folds the three outcomes into one string: an error gives its text, true gives "done", and
    // false gives "more", on which ReadAnswers would receive another datagram.
    EXPECT_EQ(got.ok() ? (*got ? "done" : "more") : got.error().Text(), c.want);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(state.interrupted, c.interrupted);
  }
}

}  // namespace
}  // namespace netlink
