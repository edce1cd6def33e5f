/*
 * Sets a magnet field by writing one analog output in gauss and, when an input channel is
 * configured, reads it back through a second task. LoadSettings opens the output task, takes the
 * field range from its channel and then tries the read-back, whose first sample becomes the set
 * point. Afterwards DoCommand hands commands to the feedback base, and SetField writes the sample
 * before the base records the value. One mutex guards both tasks, the opener and the channel name;
 * the control thread has to stop before Close drops the tasks.
 */
#include "drivers/field/daqmx_field.h"

#include <array>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "framework/device_interface.h"
#include "interfaces/ni_daqmx.h"

namespace {

constexpr const char* kDaqmxFieldDescription = "Generic NI DAQ based field controller.";
constexpr const char* kDaqmxFieldVersion = "0.1.";
constexpr const char* kInputKey = "InputChannel";
constexpr const char* kInfoLine = "This driver assumes the task with single output channel";
constexpr const char* kSingleOutput = "The task with single output channel is expected.";
constexpr std::array<int32_t, 3> kFormDigits = {-7, -3, -4};

constexpr const char* kDaqmxFieldInterfaceType = "NIDAQmx";
constexpr double kReadTimeout = 10.0;

// A task held by an "NIDAQmx" session, handed back when the task goes.
class SSessionTask : public SFieldTask {
public:
  // Takes over the duty to close the session but owns neither object: both references must stay
  // valid until the destructor has run.
  SSessionTask(SDeviceInterface& registry, SNIDAQmx& session)
      : registry_(registry), session_(session) {}
  ~SSessionTask() override { registry_.CloseSession(&session_); }

  bool IsOpen() const override { return session_.IsOpen(); }
  std::vector<SChannel> Channels() const override {
    std::vector<SChannel> channels;
    for (const SNIDAQmx::SNIDAQmxChannel& c : session_.Channels())
      channels.push_back({c.Name, c.Unit, c.ScaleName, c.Kind, c.Maximum, c.Minimum});
    return channels;
  }
  int32_t WriteAnalogF64(const double* values, int32_t samplesPerChannel) override {
    const int32_t written = session_.WriteAnalogF64(samplesPerChannel, true, 0.0, true, values);
    // A negative status replaces the sample count, so callers need a single test for failure. Zero
    // and positive statuses, which NI-DAQmx uses for success and warnings, let the count through.
    const int32_t status = session_.GetLastStatus();
    return status < 0 ? status : written;
  }
  int32_t CreateAIVoltageChannel(const std::string& physical, const std::string& name,
                                 double minimum, double maximum,
                                 const std::string& scale) override {
    session_.CreateAIVoltageChannel(physical, name, minimum, maximum, scale);
    return session_.GetLastStatus();
  }
  int32_t ReadAnalogF64(double* values, int32_t capacity) override {
    // The capacity is cast to an unsigned type below, where -1 would turn into 4294967295 and
    // overstate the buffer, so anything below one ends here with no samples.
    if (capacity <= 0) return 0;
    const int32_t read =
        session_.ReadAnalogF64(-1, kReadTimeout, false, values, static_cast<uInt32>(capacity));
    const int32_t status = session_.GetLastStatus();
    return status < 0 ? status : read;
  }

private:
  SDeviceInterface& registry_;
  SNIDAQmx& session_;
};

}  // namespace

SDAQmxFieldController::SDAQmxFieldController(std::string_view name, SIniFileEx* ini,
                                             SDeviceInterface* registry)
    : SFieldFeedbackSetup(name, ini, registry) {
  SetDescription(kDaqmxFieldDescription);
  SetVersion(kDaqmxFieldVersion);
  InterfaceModules().assign(1, "NIDAQmx");
  FormOptions().SetDigits(kFormDigits);
  ReadConfigKey(ini, kInputKey, "");
}

SDAQmxFieldController::~SDAQmxFieldController() {
  SignalStop();
  StopControlThread(true);
  Close();
}

SConfigKey* SDAQmxFieldController::DefineConfigKey(std::string_view name, std::string_view value,
                                                   std::string_view help) {
  // This is a substring match, so a longer name that contains InputChannel lands here too. The
  // caller's help text gives way to a fixed one.
  if (name.find(kInputKey) != std::string_view::npos) {
    SConfigKey* key = SDevice::DefineConfigKey(name, value, "Physical input channel");
    const std::lock_guard lock(mutex_);
    inputChannel_ = std::string(value);
    key->Value = inputChannel_;
    return key;
  }
  // The task's own keys stay with the task's binding.
  return SFieldController::DefineConfigKey(name, value, help);
}

std::string SDAQmxFieldController::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind == kInfoDevice) text += std::string(kInfoLine) + "\n";
  return text;
}

void SDAQmxFieldController::SetTaskOpener(SFieldTaskOpener opener) {
  const std::lock_guard lock(mutex_);
  opener_ = std::move(opener);
}

std::string SDAQmxFieldController::GetInputChannel() const {
  const std::lock_guard lock(mutex_);
  return inputChannel_;
}

bool SDAQmxFieldController::HasReadBack() const {
  const std::lock_guard lock(mutex_);
  return readBack_ != nullptr;
}

// Null means no registry, no session or a session of another kind. A returned task may still be
// closed, which is why both callers also test IsOpen.
std::unique_ptr<SFieldTask> SDAQmxFieldController::OpenTask(SIniFileEx* ini) {
  SFieldTaskOpener opener;
  {
    // The opener is copied under the lock and called after its release: the mutex is not
    // recursive, and an opener that asked the device for its input channel would otherwise
    // deadlock.
    const std::lock_guard lock(mutex_);
    opener = opener_;
  }
  if (opener) return opener(GetName(), ini);
  SDeviceInterface* registry = GetDeviceInterface();
  if (!registry) return nullptr;
  SInterfaceSession* session = registry->OpenSession(kDaqmxFieldInterfaceType, GetName(), ini, 0);
  if (!session) return nullptr;
  auto* daqmx = dynamic_cast<SNIDAQmx*>(session);
  if (!daqmx) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "The %s session holds no task.",
                     kDaqmxFieldInterfaceType);
    // No SSessionTask holds the session yet, so it has to be closed by hand.
    registry->CloseSession(session);
    return nullptr;
  }
  CopySessionKeys(*session);
  return std::make_unique<SSessionTask>(*registry, *daqmx);
}

void SDAQmxFieldController::LoadSettings(SIniFileEx* ini) {
  // The failure state comes first, so each early return below leaves it in place; the local
  // pointer releases the task on those paths.
  SetState(kStateCommError);
  std::unique_ptr<SFieldTask> task = OpenTask(ini);
  if (!task || !task->IsOpen()) return;
  const std::vector<SFieldTask::SChannel> channels = task->Channels();
  // SetField passes one sample for one channel, so a task with two outputs, or with a single
  // input, is refused.
  if (channels.size() != 1 || channels[0].Type != SFieldTask::kAnalogOutput) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "%s", kSingleOutput);
    return;
  }
  const SFieldTask::SChannel output = channels[0];
  SDeviceProp* field = GetProperty(kField);
  field->SetRange(output.Minimum, output.Maximum, false);
  const uint8_t unit = GetUnit();
  // Both steps are given in gauss and converted to the unit in use: in tesla, 1 G becomes 0.0001
  // and 0.1 G becomes 0.00001.
  field->SetIncrements(ConvertFieldSpan(kUnitG, 1.0, unit), ConvertFieldSpan(kUnitG, 0.1, unit),
                       -4);
  {
    const std::lock_guard lock(mutex_);
    task_ = std::move(task);
  }
  // The read-back is optional: if it is not configured or fails, the device still goes idle and
  // can set the field without feedback.
  OpenReadBack(ini, output);
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

// Keeps the task only after a first sample has arrived, so a non-null readBack_ means the channel
// was created and read once. On an earlier return the local pointer releases the task.
void SDAQmxFieldController::OpenReadBack(SIniFileEx* ini, const SFieldTask::SChannel& output) {
  const std::string input = GetInputChannel();
  if (input.empty()) return;
  std::unique_ptr<SFieldTask> task = OpenTask(ini);
  if (!task || !task->IsOpen()) return;
  // The input borrows the output's limits and custom scale, so that readings come back on the same
  // gauss scale that SetField writes.
  if (task->CreateAIVoltageChannel(input, kReadBackName, output.Minimum, output.Maximum,
                                   output.Scale) < 0)
    return;
  double value = 0.0;
  if (task->ReadAnalogF64(&value, 1) < 1) return;
  {
    // The set point is guarded by the control lock, not by mutex_. This scope ends before mutex_
    // is taken, so the two locks are not nested here.
    const auto lock = LockControl();
    setPoint_ = value;
  }
  // The property excludes the offset: 3350 G read with an offset of 10 G shows as 3340 G.
  GetProperty(kField)->SetValue(value - GetProperty(kFieldOffset)->GetValue());
  const std::lock_guard lock(mutex_);
  readBack_ = std::move(task);
}

void SDAQmxFieldController::Close() {
  SignalStop();
  StopControlThread(true);
  {
    // Taken after the control thread has stopped: joining it with this lock held would block both
    // sides if the thread were waiting for the lock in ReadField.
    const std::lock_guard lock(mutex_);
    task_.reset();
    readBack_.reset();
  }
  SDevice::Close();
}

void SDAQmxFieldController::DoCommand(SInputCommand& command, bool discard) {
  if (GetState() <= kStateDeviceError) return;
  if (command.Code == kMethod && command.Action == kActionSet &&
      GetProperty(kMethod)->Clamp(command.Value) >= 0.5 && !HasReadBack()) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "PID needs the field read back (InputChannel); the method stays \"%s\".",
                     GetProperty(kMethod)->GetOptions().at(GetMethod()).c_str());
    throw SError("PID needs the field read back (InputChannel).");
  }
  // Cleared first so that an earlier failed write is not charged to this command. SetField raises
  // it again, and the test after the base call turns it into an error even when the base returns
  // normally.
  writeFailed_.store(false);
  SFieldFeedbackSetup::DoCommand(command, discard);
  if (command.Action == kActionSet && writeFailed_.load())
    throw SError(GetProperty(command.Code)->GetName() + ": the field was not written.");
}

void SDAQmxFieldController::SetField(double value, uint8_t unit) {
  // The task is written in gauss whatever unit the caller uses: 0.335 T goes out as 3350.
  double gauss = ConvertField(unit, value, kUnitG);
  int32_t status = -1;
  {
    const std::lock_guard lock(mutex_);
    if (!task_) {
      writeFailed_.store(true);
      SMailBox::Printf(ServerLog, GetName(), mlError, "No task: the field is not written.");
      throw SError("No task: the field is not written.");
    }
    status = task_->WriteAnalogF64(&gauss, 1);
  }
  if (status < 0) {
    writeFailed_.store(true);
    SMailBox::Printf(ServerLog, GetName(), mlError, "The field %s was not written (status %d).",
                     FormatWithPrefix(gauss, "G", 1, -4, true).c_str(), status);
    throw SError("The field was not written.");
  }
  // Reached after a successful write alone, so the base does not record a field that the output
  // did not get.
  SFieldController::SetField(value, unit);
}

double SDAQmxFieldController::ReadField(uint8_t unit, bool& valid) {
  valid = false;
  double gauss = 0.0;
  {
    const std::lock_guard lock(mutex_);
    if (!readBack_) return 0.0;
    // A count of 0 and a negative status both leave valid false, and the caller then gets 0.0.
    valid = readBack_->ReadAnalogF64(&gauss, 1) >= 1;
  }
  return valid ? ConvertField(kUnitG, gauss, unit) : 0.0;
}

void SDAQmxFieldController::SetZeroField() { SetFieldTarget(0.0, kUnitG, false); }
