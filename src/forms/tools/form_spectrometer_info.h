#pragma once
// TFormSpecInfo: the spectroscopist's calculator. A periodic table with the
// NMR data of the magnetic isotopes and small converters (field and
// g-factor, experiment duration, sweep, harmonics, resonator, imaging,
// voltage and power, excitation bandwidth, T2 and linewidth). Every value is
// computed from its own controls; nothing is stored or sent.
#include <QFont>
#include <QString>
#include <QWidget>

#include <map>
#include <string>

class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QRadioButton;
class QTableWidget;
class QTabWidget;
class QToolButton;
class SSpinEdit;

class TFormSpecInfo : public QWidget {
  Q_OBJECT
public:
  static constexpr int kCell = 25;
  static constexpr int kColumns = 18;
  static constexpr int kRows = 9;

  explicit TFormSpecInfo(QWidget* parent = nullptr);

  // The atomic number in a cell of the periodic table, 0 for an empty cell.
  static int CellNumber(int column, int row);

  // A click on the periodic table at pixel (x, y).
  void PeriodicTableClick(int x, int y);
  void ShowElement(int index);  // index into the element table; -1 the full list
  void ButtonShowAllNMRClick();
  void FieldEditChange();
  void RadioFldUnitsNMRClick(bool tesla);
  void IsotopeGridClick(int row, int column);
  void ButtonFld2gClick();
  void DurationChange();
  void SweepChange();
  void HarmonicsChange();
  void ResonatorEfficiencyChange();
  void ResonatorQChange();
  void SPIChange(bool delayChanged);
  void FBPChange();
  void VoltageChange();
  void PowerWChange();
  void PowerDBmChange();
  void ExcitPulseChange();
  void ExcitFreqChange();
  void ExcitFreqInGChange();
  void T2Change();
  void LLWChange();

  // The bold font the periodic table writes its symbols in, derived from bold.
  static QFont SymbolFont(const QFont& bold);

  int ShownElement() const { return shownElement_; }
  QTableWidget* IsotopeGrid() const { return isotopeGrid_; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void BuildNmrPage(QWidget* page);
  void BuildEprPage(QWidget* page);
  void BuildMiscPage(QWidget* page);
  void BuildResonatorPage(QWidget* page);
  void BuildImagingPage(QWidget* page);
  void BuildConversionPage(QWidget* page);
  void DrawPeriodicTable();
  void FillIsotopeRow(int row, size_t isotope, double field);
  double NmrField() const;
  // The editor's value; false (after telling the user which field refused
  // the text) when the text is no number in the editor's range.
  bool Read(SSpinEdit* edit, const char* name, double& value);
  double VoltageFactor() const;
  void ShowResult(SSpinEdit* edit, double value);
  void SweepFrom(double duration);

  int shownElement_ = -1;
  QTabWidget* pages_ = nullptr;
  QLabel* periodicTable_ = nullptr;
  QTableWidget* isotopeGrid_ = nullptr;
  QRadioButton *sortNone_ = nullptr, *sortLarmor_ = nullptr;
  QRadioButton *unitG_ = nullptr, *unitT_ = nullptr;
  SSpinEdit* fieldEdit_ = nullptr;
  SSpinEdit *eprFrequency_ = nullptr, *eprOffset_ = nullptr;
  QRadioButton *eprG_ = nullptr, *eprField_ = nullptr;
  QPlainTextEdit *eprOperand_ = nullptr, *eprResult_ = nullptr;
  SSpinEdit *dim1_ = nullptr, *dim2_ = nullptr, *dim3_ = nullptr, *shots_ = nullptr;
  SSpinEdit *repTime_ = nullptr, *overhead_ = nullptr, *duration_ = nullptr;
  QPlainTextEdit* expDuration_ = nullptr;
  QButtonGroup* durationGroup_ = nullptr;
  SSpinEdit *sweepWidth_ = nullptr, *sweepRate_ = nullptr;
  QToolButton *sweepButton_ = nullptr, *rateButton_ = nullptr;
  SSpinEdit *harmFreq_ = nullptr, *harmNumber_ = nullptr;
  QTableWidget* harmGrid_ = nullptr;
  SSpinEdit *resPower_ = nullptr, *resPulse_ = nullptr, *resQ_ = nullptr, *resEff_ = nullptr;
  SSpinEdit *resOC_ = nullptr, *resQcc_ = nullptr, *resQoc_ = nullptr, *resBeta_ = nullptr;
  SSpinEdit *fbpFov_ = nullptr, *fbpSpectralFov_ = nullptr, *fbpAngleN_ = nullptr;
  SSpinEdit *fbpAngleMax_ = nullptr, *fbpGrad_ = nullptr, *fbpSweep_ = nullptr;
  SSpinEdit *spiFov_ = nullptr, *spiSteps_ = nullptr, *spiDelay_ = nullptr, *spiGrad_ = nullptr;
  SSpinEdit *voltage_ = nullptr, *powerW_ = nullptr, *powerDBm_ = nullptr;
  QRadioButton *vpp_ = nullptr, *vrms_ = nullptr;
  SSpinEdit *excitPulse_ = nullptr, *excitFreq_ = nullptr, *excitFreqG_ = nullptr;
  SSpinEdit *t2_ = nullptr, *t2g_ = nullptr, *llw_ = nullptr;
  QLabel* resultNote_ = nullptr;
  // The note of each field showing a result it would not take.
  std::map<SSpinEdit*, QString> notes_;
};
