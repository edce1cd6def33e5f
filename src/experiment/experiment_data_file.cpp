// Saving (header and binary data file), the file-part dispatcher, loading the
// data file and the text export.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <locale>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/checksum.h"
#include "core/data_stream.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "core/parameter.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "experiment/experiment_header_keys.h"

namespace {

const char* const kExperimentDataFileSource = "SExperiment";
const char kLoadError[] = "Experiment load error. Header file does not correspond to binary data.";
const char kUnfitDataSets[] =
    "Experiment save error. The data sets no longer fit the axes and the trigger count, so the "
    "saved files could not be loaded. Run the experiment again with this set-up, or undo the "
    "change, then save; a template can be saved as it is.";

int32_t DataFormatOf(const SSaveFormat& format) { return format.DataFormat == 1 ? 1 : 0; }
// A header saved without a data file records no data size.
constexpr int32_t kNoDataFile = SSaveFormat::kNoDataFile;

// Why a data file that did not open refuses the load; empty when the header
// records no data file and there is none. A load that keeps the header alone
// needs no advice on how to do so.
std::string DataFileOpenRefusal(const std::string& dataPath, int error, int64_t recordedSize,
                                bool headerKept) {
  if (error == ENOENT && recordedSize < 0) return {};
  if (error == ENOENT && headerKept)
    return "Experiment load error. Data file '" + dataPath + "' does not exist.";
  if (error == ENOENT)
    return "Experiment load error. Data file '" + dataPath +
           "' does not exist. To load its header alone, remove the line \"" + hdr::kDataSize +
           " = ...\" from its [" + hdr::kGeneral + "] section.";
  return "Experiment load error. Data file '" + dataPath +
         "' cannot be opened: " + std::strerror(error) + ".";
}

}  // namespace

SExperiment::SSaveFiles::SSaveFiles(std::string* error, bool* nameTaken)
    : error_(error), nameTaken_(nameTaken) {}

SExperiment::SSaveFiles::~SSaveFiles() = default;

bool SExperiment::SSaveFiles::Fail(const std::string& why) {
  const bool taken = (header_ && header_->NameTaken()) || (data_ && data_->NameTaken());
  if (nameTaken_) *nameTaken_ = taken;
  if (!taken) SMailBox::Print(ServerLog, kExperimentDataFileSource, mlError, why);
  if (error_) *error_ = why;
  return false;
}

bool SExperiment::SaveToFiles(const std::string& path, const SSaveFormat& format, bool normalized,
                              const std::string& runnerName, bool isTemplate, std::string* error,
                              bool* nameTaken) {
  const std::unique_ptr<SSaveFiles> files =
      WriteSaveFiles(path, format, normalized, runnerName, isTemplate, error, nameTaken);
  return files && CommitSaveFiles(*files);
}

std::unique_ptr<SExperiment::SSaveFiles> SExperiment::WriteSaveFiles(
    const std::string& path, const SSaveFormat& format, bool normalized,
    const std::string& runnerName, bool isTemplate, std::string* error, bool* nameTaken) {
  const ESaveName names = nameTaken ? ESaveName::New : ESaveName::Replace;
  auto files = std::make_unique<SSaveFiles>(error, nameTaken);
  auto fail = [&](const std::string& why) {
    files->Fail(why);
    return nullptr;
  };
  // Both files of a save share one tag and are committed together: neither
  // replaces its earlier version before both are on the disk, and a save
  // stopped between the two renames is finished by the next one in the folder.
  if (!isTemplate && !DataSetsFitTheAxes()) return fail(kUnfitDataSets);
  const uint32_t tag = SAtomicFile::NewTag();
  const std::string headerPath = ChangeExtension(path, isTemplate ? "tpl" : "exp");
  files->header_ = std::make_unique<SAtomicFile>(headerPath, SAtomicFile::kLargeBuffer, tag, names);
  SAtomicFile& header = *files->header_;
  if (!header.IsOpen()) return fail(header.Error());
  SSaveFormat headerFormat = format;
  if (isTemplate) {
    headerFormat.DataFormat = kNoDataFile;
    if (!WriteFilePart(fpHeader, header.Stream(), headerFormat, normalized, runnerName) ||
        !header.Stream()) {
      header.FailWrite();
      return fail(header.Error());
    }
    return files;
  }

  const std::string dataPath = ChangeExtension(path, "d01");
  files->data_ = std::make_unique<SAtomicFile>(dataPath, SAtomicFile::kLargeBuffer, tag, names);
  SAtomicFile& data = *files->data_;
  if (!data.IsOpen()) return fail(data.Error());
  // The data first, under the lock that the header is written under too:
  // the header records the size and CRC-32 of exactly these bytes.
  SExperimentLock lock(*this);
  data.KeepChecksum();
  std::optional<uint32_t> crc;
  if (!WriteBinaryData(data.Stream(), format, normalized) || !(crc = data.Checksum())) {
    data.FailWrite();
    return fail(data.Error());
  }
  WriteHeaderPart(header.Stream(), headerFormat, normalized, runnerName, crc);
  if (!header.Stream()) {
    header.FailWrite();
    return fail(header.Error());
  }
  return files;
}

bool SExperiment::CommitSaveFiles(SSaveFiles& files) {
  std::string why;
  // A template is a header alone: its folder is synced as a pair's is.
  if (!files.data_) return CommitAlone(*files.header_, {}, &why) ? true : files.Fail(why);
  // The header is published first: it names the size and checksum of its
  // data file, so no reader takes it with the data file it replaces.
  if (!CommitTogether({files.header_.get(), files.data_.get()}, &why)) return files.Fail(why);
  return true;
}

bool SExperiment::DataSetsFitTheAxes() {
  SExperimentLock lock(*this);
  std::vector<SDataHeader> headers;
  try {
    expAxes.BuildDataHeaders(headers, false);
  } catch (const std::exception&) {
    return false;
  }
  if (headers.size() != streams.size()) return false;
  for (size_t i = 0; i < headers.size(); ++i)
    if (!headers[i].HasSameSize(*streams[i])) return false;
  return true;
}

bool SExperiment::WriteFilePart(int part, std::ostream& out, const SSaveFormat& format,
                                bool normalized, const std::string& runnerName) {
  SExperimentLock lock(*this);
  return WriteFilePartLocked(part, out, format, normalized, runnerName);
}

bool SExperiment::WriteFilePartLocked(int part, std::ostream& out, const SSaveFormat& format,
                                      bool normalized, const std::string& runnerName) {
  switch (part) {
    case fpHeader: WriteHeaderPart(out, format, normalized, runnerName, std::nullopt); break;
    case fpBinary: return WriteBinaryData(out, format, normalized);
    case fpTdms: WriteTdms(out, format, false, normalized, runnerName); break;
    case fpText: ExportText(out, format); break;
    default: break;
  }
  return static_cast<bool>(out);
}

void SExperiment::WriteHeaderPart(std::ostream& out, const SSaveFormat& format, bool normalized,
                                  const std::string& runnerName, std::optional<uint32_t> dataCrc) {
  const int32_t dataFormat = format.DataFormat == kNoDataFile ? kNoDataFile : DataFormatOf(format);
  if (dataFormat != kNoDataFile && !dataCrc) {
    SCrc32Buffer sink(nullptr);
    std::ostream counted(&sink);
    if (WriteBinaryData(counted, format, normalized)) dataCrc = sink.Crc();
  }
  WriteHeader(out, normalized, runnerName, dataFormat, dataCrc);
  WriteInfoSections(out);
}

std::string SExperiment::LeftDataFileNotice() const {
  if (leftDataFile_.empty()) return {};
  return "'" + leftBeside_ + "' was saved without data (\"" + hdr::kDataFile + " = " +
         hdr::kDataFileNone + "\"): '" + leftDataFile_ +
         "' beside it is no data of it, and no value is taken from it.";
}

uint64_t SExperiment::BinaryDataSize(int32_t dataFormat) const {
  uint64_t size = kD01PrefixSize + uint64_t{kD01ShapeSize} * streams.size();
  for (const SDataStream* s : streams) size += uint64_t{s->total} * D01ValueSize(dataFormat);
  return size;
}

bool SExperiment::WriteBinaryData(std::ostream& out, const SSaveFormat& format, bool normalized) {
  const int32_t f = DataFormatOf(format);
  std::vector<SD01Shape> shapes;
  shapes.reserve(streams.size());
  for (const SDataStream* s : streams) {
    SD01Shape shape;
    shape.dimensions = s->dimensions;
    for (int d = 0; d < 4; ++d) shape.sizes[d] = s->sizes[d];
    shape.total = s->total;
    shapes.push_back(shape);
  }
  const std::string prefix = EncodeD01Prefix(f, shapes);
  out.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  for (const SDataStream* s : streams)
    if (!WriteDataSetValues(out, *s, f, normalized)) return false;
  return static_cast<bool>(out);
}

void SExperiment::LoadBinaryData(const std::string& path, const std::string& dataExtension,
                                 const SDataRecord& record, std::string* refusal, bool headerKept) {
  const auto refuse = [&](const std::string& text) {
    if (refusal)
      *refusal = text;
    else
      SMailBox::Print(ServerLog, kExperimentDataFileSource, mlWarning, text);
  };
  const int64_t dataSize = record.size;
  const std::string dataPath = ChangeExtension(path, dataExtension);
  leftDataFile_.clear();
  if (record.none) {
    // Whatever lies beside a header saved without data is no data of it.
    struct stat st {};
    if (::lstat(dataPath.c_str(), &st) == 0) {
      leftDataFile_ = dataPath;
      leftBeside_ = path;
    }
    return;
  }
  // Opened twice, for the values and for the checksum beside them: both
  // must be the one file.
  // Not blocking: a pipe under the data file's name would hold the load.
  const int fd = ::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A header that records no data file (a template's) is whole alone; one
    // that records it is not, and is never taken as the whole experiment.
    if (const std::string why = DataFileOpenRefusal(dataPath, errno, dataSize, headerKept);
        !why.empty())
      refuse(why);
    return;
  }
  struct SClosed {
    int fd;
    ~SClosed() { ::close(fd); }
  } closed{fd};
  struct stat byFd = {};
  if (::fstat(fd, &byFd) != 0 || !S_ISREG(byFd.st_mode))
    return refuse("Experiment load error. Data file '" + dataPath + "' " +
                  (S_ISDIR(byFd.st_mode) ? "is a folder" : "is not a file") +
                  ", not the data of its header '" + path + "'. The data are not read.");
  std::ifstream in(dataPath, std::ios::binary);
  struct stat byPath = {};
  if (!in || ::stat(dataPath.c_str(), &byPath) != 0 || byFd.st_ino != byPath.st_ino ||
      byFd.st_dev != byPath.st_dev)
    return refuse("Experiment load error. Data file '" + dataPath +
                  "' changed while it was opened. The data are not read.");
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  in.seekg(0);
  if (length < 0 || !in) return;
  fileName = path;
  if (dataSize >= 0 && dataSize != length) {
    // The header was saved with another data file: values of two saves are
    // never shown as one.
    refuse("Experiment load error. Data file '" + dataPath + "' holds " +
           std::to_string(static_cast<long long>(length)) + " bytes, its header '" + path +
           "' was saved with " + std::to_string(static_cast<long long>(dataSize)) +
           ": they are not one pair. The data are not read.");
    return;
  }
  // The checksum is worked out beside the reading of the values; when the
  // bytes are not the header's, what was read is dropped again.
  uint32_t fileCrc = 0;
  bool summed = false;
  std::jthread summing;
  if (record.crc) {
    try {
      summing = std::jthread([&] { summed = FileCrc32(fd, 0, fileCrc); });
    } catch (const std::system_error&) {
      summed = FileCrc32(fd, 0, fileCrc);
    }
  }
  auto notThePair = [&] {
    if (!record.crc) return false;
    if (summing.joinable()) summing.join();
    if (summed && fileCrc == *record.crc) return false;
    // Same size, other bytes: a save's header beside another save's data
    // (or a file copied in by hand) is never read as one pair.
    refuse(
        "Experiment load error. Data file '" + dataPath + "' is not the one its header '" + path +
        "' was saved with (its checksum differs): they are not one pair. The data are not "
        "read. To load it anyway, write its CRC-32 in the header's [general] section as \"" +
        hdr::kDataCrc + " = \" and eight hex digits (its length in bytes as \"" + hdr::kDataSize +
        " = \" if that changed), or remove both lines to load the pair "
        "unchecked.");
    return true;
  };

  auto reject = [&] {
    if (notThePair()) return;
    refuse(kLoadError);
  };
  SD01Layout layout;
  if (!ReadD01Layout(in, static_cast<uint64_t>(length), layout) ||
      layout.shapes.size() != streams.size())
    return reject();
  for (size_t i = 0; i < streams.size(); ++i) {
    SDataHeader h;
    h.dimensions = layout.shapes[i].dimensions;
    for (int d = 0; d < 4; ++d) h.sizes[d] = layout.shapes[i].sizes[d];
    h.total = layout.shapes[i].total;
    if (!h.HasSameSize(*streams[i])) return reject();
  }
  in.seekg(static_cast<std::streamoff>(layout.dataOffset));
  std::vector<SDataStream*> filled;
  for (SDataStream* s : streams) {
    const std::streamoff bytes =
        static_cast<std::streamoff>(uint64_t{s->total} * D01ValueSize(layout.format));
    const std::streamoff start = in.tellg();
    // The file is known to hold these values: only now do they cost memory.
    if (!s->HasData()) {
      try {
        s->AllocateMemory();
        filled.push_back(s);
      } catch (const SError&) {
        // Logged by the data set; it stays without a buffer and reads as zeros.
      }
    }
    if (s->HasData()) s->ReadData(in, layout.format);
    // A set without a buffer skips its values; every set starts where the
    // shapes say, whatever the set read.
    in.clear();
    in.seekg(start + bytes);
  }
  if (notThePair()) {
    for (SDataStream* s : filled) s->FreeMemory();
    return;
  }
  // Measured values, which a file already holds.
  SetDataState(0);
}

void SExperiment::ExportText(std::ostream& out, const SSaveFormat& format) {
  SetTransientAxisFromStream();
  std::vector<SDataStream*> transients;
  for (SDataStream* s : streams)
    if (s->transient) transients.push_back(s);
  if (transients.empty()) return;
  const SDataStream* t0 = transients.front();
  const SParameter* x = t0->FindAxisDefinition(0);
  if (!x) return;
  // Numbers of the table are written with "." whatever the stream's locale.
  const std::locale previous = out.imbue(std::locale::classic());
  const int prefix = PrefixIndexOf(x->GetValueAt(0));
  if (format.PrintHeader)
    WriteTextHeader(out, format, transients, *x, t0->FindAxisDefinition(1), prefix);
  WriteTextTable(out, format, transients, x, prefix);
  out.imbue(previous);
}

void SExperiment::WriteTextHeader(std::ostream& out, const SSaveFormat& format,
                                  const std::vector<SDataStream*>& transients, const SParameter& x,
                                  const SParameter* y, int prefixIndex) {
  const SDataStream* t0 = transients.front();
  const size_t d = t0->axisDefinitions.size();
  if (d == 0) return;
  if (d >= 2 && !y) return;
  std::string line;
  if (format.PrintX) {
    line += "X [";
    if (prefixIndex >= 0 && prefixIndex <= 8 && prefixIndex != 4)
      line += kPrefixLetters[static_cast<size_t>(prefixIndex)];
    line += x.GetUnit() + "]";
    line += format.Separator;
    line += ' ';
  }
  if (d == 1) {
    if (transients.size() == 1)
      line += "Y [" + t0->unit + "]";
    else
      for (const SDataStream* s : transients) line += " " + s->name + "[" + s->unit + "]";
  } else {
    const uint32_t points = t0->sizes[1];
    for (uint32_t j = 0; j < points; ++j) {
      if (j) {
        line += format.Separator;
        line += ' ';
      }
      const std::string value = FormatWithPrefix(y->GetValueAt(static_cast<int>(j)), y->GetUnit(),
                                                 1, y->GetDigits(), true);
      if (transients.size() == 1)
        line += value;
      else
        for (const SDataStream* s : transients) line += " " + s->name + "/" + value;
    }
  }
  out << line << '\n';
}

void SExperiment::WriteTextTable(std::ostream& out, const SSaveFormat& format,
                                 const std::vector<SDataStream*>& transients, const SParameter* x,
                                 int prefixIndex) {
  const SDataStream* t0 = transients.front();
  const uint64_t s0 = t0->sizes[0], s1 = t0->sizes[1], s2 = t0->sizes[2], s3 = t0->sizes[3];
  const double factor =
      (prefixIndex >= 0 && prefixIndex <= 8) ? std::pow(10.0, PrefixExponent(prefixIndex)) : 1.0;
  for (uint64_t i = 0; i < s3; ++i)
    for (uint64_t j = 0; j < s2; ++j)
      for (uint64_t k = 0; k < s0; ++k) {
        if (format.PrintX && x) {
          out << FormatGeneral(x->GetValueAt(static_cast<int>(k)) / factor) << format.Separator
              << ' ';
        }
        for (uint64_t l = 0; l < s1; ++l) {
          for (size_t t = 0; t < transients.size(); ++t) {
            const uint64_t index = k + s0 * l + s0 * s1 * j + s0 * s1 * s2 * i;
            if (index <= 0xFFFFFFFFu)
              transients[t]->WritePoint(out, static_cast<uint32_t>(index), false);
            if (t + 1 < transients.size()) out << format.Separator;
          }
          if (l + 1 < s1) out << format.Separator << ' ';
        }
        out << '\n';
      }
}
