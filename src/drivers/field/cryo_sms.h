#pragma once
// "CRYOSMSxxx": the Cryogenic SMS 80C and 150C superconducting-magnet supplies
// on a GPIB text session ("EMVISA"). Opening brings the supply into a known
// state (units, voltage limit); closing pauses it. The field is read from
// the supply's output ("go"), so monitoring and the sweep controller's
// set-ups see the supply; the driver has no ramp command of its own.
//
// Every exchange (a command and its reply) is one locked operation of the
// session, so the control thread's readings never take a set command's reply.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/field/field_feedback_sweep.h"
#include "framework/text_instrument.h"

class STextBasedInterfaceSession;

class SCryoSMSxxx : public STextDriver<SFieldFeedbackSweep> {
public:
  // Set kinds.
  enum : int32_t {
    kSetMid = 0,
    kSetMax = 1,
    kSetRampRate = 2,
    kSetVoltageLimit = 3,
    kSetFieldConstant = 4,
    kSetHeaterOutput = 5,
    kSetUnits = 6,
    kSetHeater = 7,
    kSetDirection = 8,
    kSetKindCount = 9,
  };
  // Query and reply kinds.
  enum : int32_t {
    kReplyOutput = 0,
    kReplyOutputSign = 1,
    kReplyLevel = 2,
    kReplyMid = 3,
    kReplyMax = 4,
    kReplyRampRate = 5,
    kReplyRampStatus = 6,
    kReplyFieldConstant = 7,
    kReplyHeaterOutput = 8,
    kReplyDirection = 9,
    kReplyP = 10,
    kReplyUnits = 11,
    kReplyPause = 12,
    kReplyVoltageLimit = 13,
    kReplyHeaterStatus = 14,
    kReplyKindCount = 15,
    kReplyNone = -1,
  };
  // Reply classes.
  enum : int32_t {
    kClassOther = 0,
    kClassAnswer = 2,
    kClassDotted = 3,
    kClassArrow = 4,
    kClassDashed = 5,
  };
  static constexpr int kUnitsAttempts = 5;
  static constexpr int32_t kReadBufferSize = 600;

  SCryoSMSxxx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SCryoSMSxxx() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  // Pauses the supply, then lets its session go.
  void Close() override;
  // Reads the supply's output (query "go"); an output that cannot be read
  // is not valid and the last good reading is returned.
  double ReadField(uint8_t unit, bool& valid) override;
  int32_t GetPolarity(int32_t requested) override;
  bool ChangePolarity(int32_t& polarity) override;
  int32_t SwitchHeater(bool on) override;
  bool ReadOutput(double& value, uint8_t unit) override;
  int32_t SupplyStatus() override;

  // Sends a setting; value receives the supply's read-back. False (value
  // untouched, a device failure) on a bus error or a reply that does not parse.
  bool SetParameter(int32_t kind, double& value);
  std::string Query(int32_t kind);
  // Parses with the reply-valid flag that the last Query left.
  bool ParseReply(int32_t kind, std::string_view reply, double& first, double& second);
  bool SetUnits(bool tesla);
  bool SetPause(bool on);
  std::string DrainReplies();

  // The reply parser itself; amps selects the "AMPS" unit key.
  static bool ParseReplyText(int32_t kind, std::string_view reply, bool amps, double& first,
                             double& second);
  static int32_t ClassifyReply(std::string_view reply);

  bool IsReplyValid() const { return replyValid_.load(); }
  // The pause after the first units command at opening (a seam for tests).
  void SetSettleTime(std::chrono::milliseconds time) { settle_ = time; }

protected:
  // The session prepared; the first opening sets the supply up (units,
  // heater, polarity, voltage limit) and reads its field, a reopen sets the
  // units again.
  bool Opened(bool again) override;

private:
  bool DeviceInAmps() const;
  // The reply of a query kind through the link (a kind without a query: true
  // and nothing); false when the link reported a failure.
  bool QueryReply(int32_t kind, std::string& reply);
  void PrepareSession(STextBasedInterfaceSession& session);

  std::atomic<bool> replyValid_{false};
  std::atomic<double> lastOutput_{0.0};  // in the device's unit (A or T)
  std::chrono::milliseconds settle_{2000};
};
