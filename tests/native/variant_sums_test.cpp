// Every kernel variant of the scoring core gives the same bits. The core is
// built into this program as into the module (every variant, only the
// variant files with their instructions). Run with a variant's name, the
// program selects it, checks its sums bit for bit against their definition
// written out here with scalar fused multiply-adds, then scores seeded data
// sets and prints the bits of every score, one line per data set. Run without
// an argument, it runs itself once per variant that the processor runs (a
// process selects its variant once), and checks that all print the same
// lines and that those keep their digest. Exit status 1 on a mismatch.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kernel_variant.h"
#include "kernels.h"
#include "lane_partials.h"
#include "scoring.h"

using namespace korvan;

namespace {

int failures = 0;

std::uint32_t bits(real_t v) {
    std::uint32_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

void expect_same(real_t got, real_t want, const char* what, std::size_t n) {
    if (bits(got) != bits(want)) {
        std::printf("%s differs at n=%zu: %08x, defined %08x\n", what, n, bits(got), bits(want));
        ++failures;
    }
}

// splitmix64: the same sequence on every platform.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Roughly normal: a sum of four uniforms in [-1, 1).
    real_t normal() {
        real_t s = 0.0f;
        for (int k = 0; k < 4; ++k) {
            s += static_cast<real_t>(static_cast<double>(next() >> 11) * 0x1p-52 - 1.0);
        }
        return s;
    }
};

// Kinds of column: plain, ties, constant, huge, tiny, a large mean with a
// small spread, subnormal, three values.
real_t sample(Random& random, int kind) {
    const real_t z = random.normal();
    switch (kind % 8) {
        case 0:
            return z;
        case 1:
            return std::round(z * 2.0f);
        case 2:
            return 3.25f;
        case 3:
            return z * 1e30f;
        case 4:
            return z * 1e-30f;
        case 5:
            return 1e4f + z * 1e-2f;
        case 6:
            return z * 1e-41f;
        default:
            return static_cast<real_t>(random.next() % 3);
    }
}

// `count` seeded columns of n samples against a normal weight column w.
struct Columns {
    std::vector<std::vector<real_t>> data;
    std::vector<real_t> w;
    std::vector<const real_t*> columns;

    Columns(Random& random, std::size_t n, std::size_t count) : data(count, std::vector<real_t>(n)), w(n) {
        for (std::size_t i = 0; i < n; ++i) {
            w[i] = random.normal();
        }
        for (std::size_t c = 0; c < count; ++c) {
            for (real_t& v : data[c]) {
                v = sample(random, static_cast<int>(c + n));
            }
            columns.push_back(data[c].data());
        }
    }
};

void check_lane_sums(Random& random) {
    for (const std::size_t n : {0, 4, 8, 12, 36, 1000, 4100}) {
        for (std::size_t count = 1; count <= 9; ++count) {
            const Columns set(random, n, count);
            const auto& [data, w, columns] = set;
            // In one call, and again in blocks of several sizes.
            std::vector<LanePartials> whole(count);
            accumulate_lanes(columns.data(), count, w.data(), n, whole.data());
            std::vector<LanePartials> blocked(count);
            for (std::size_t first = 0, size = 4; first < n; first += size, size = size % 64 + 8) {
                const std::size_t length = std::min(size, n - first);
                std::vector<const real_t*> offset;
                for (const real_t* column : columns) {
                    offset.push_back(column + first);
                }
                accumulate_lanes(offset.data(), count, w.data() + first, length, blocked.data());
            }
            for (std::size_t c = 0; c < count; ++c) {
                LanePartials defined;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t l = i % 4;
                    const real_t x = data[c][i];
                    defined.sum[l] += x;
                    defined.sum_sq[l] = std::fmaf(x, x, defined.sum_sq[l]);
                    defined.cross[l] = std::fmaf(x, w[i], defined.cross[l]);
                }
                for (int l = 0; l < 4; ++l) {
                    for (const LanePartials* got : {&whole[c], &blocked[c]}) {
                        expect_same(got->sum[l], defined.sum[l], "lane sum", n);
                        expect_same(got->sum_sq[l], defined.sum_sq[l], "lane square sum", n);
                        expect_same(got->cross[l], defined.cross[l], "lane cross sum", n);
                    }
                }
            }
        }
    }
}

void check_sequential_sums(Random& random) {
    for (const std::size_t n : {0, 1, 3, 7, 1001}) {
        for (std::size_t count = 1; count <= 9; ++count) {
            const Columns set(random, n, count);
            const auto& [data, w, columns] = set;
            std::vector<SequentialSums> got(count);
            sequential_sums(columns.data(), count, w.data(), n, got.data());
            for (std::size_t c = 0; c < count; ++c) {
                SequentialSums defined;
                for (std::size_t i = 0; i < n; ++i) {
                    const real_t x = data[c][i];
                    defined.sum += x;
                    defined.sum_sq = std::fmaf(x, x, defined.sum_sq);
                    defined.cross = std::fmaf(x, w[i], defined.cross);
                }
                expect_same(got[c].sum, defined.sum, "sequential sum", n);
                expect_same(got[c].sum_sq, defined.sum_sq, "sequential square sum", n);
                expect_same(got[c].cross, defined.cross, "sequential cross sum", n);
            }
        }
    }
}

constexpr std::size_t kFeatures = 8;

// Every combination of one to three of the features (feature j of kind j),
// some repeated, and a few of four and five.
PackedCombos scored_combos() {
    PackedCombos combos;
    const auto add = [&](std::initializer_list<std::int64_t> combo) {
        combos.indices.insert(combos.indices.end(), combo);
        combos.offsets.push_back(combos.indices.size());
    };
    for (std::int64_t a = 0; a < static_cast<std::int64_t>(kFeatures); ++a) {
        add({a});
        for (std::int64_t b = a; b < static_cast<std::int64_t>(kFeatures); ++b) {
            add({a, b});
            add({a, b, (a + b) % 8});
        }
    }
    add({0, 1, 2, 3});
    add({3, 3, 3, 3, 3});
    add({4, 5, 6, 7, 0});
    return combos;
}

constexpr std::size_t kMetrics = 4;

// The combinations against targets of several kinds.
void print_scores(Random& random) {
    constexpr std::size_t features = kFeatures;
    const std::vector<MetricId> metrics{MetricId::Pearson, MetricId::Spearman, MetricId::MutualInfo, MetricId::R2};
    for (const std::size_t n : {1, 2, 5, 13, 130, 1027, 2051, 9001}) {
        Matrix X;
        X.n_samples = n;
        X.n_features = features;
        X.data.resize(n * features);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < features; ++j) {
                X.data[i * features + j] = sample(random, static_cast<int>(j));
            }
        }
        const PackedCombos combos = scored_combos();
        for (int target_kind : {0, 1, 2, 3, 4, 5}) {
            Vector y;
            for (std::size_t i = 0; i < n; ++i) {
                y.values.push_back(sample(random, target_kind) + (target_kind == 0 ? X.data[i * features] : 0.0f));
            }
            for (const int mi_bins : {96, 5, 1}) {
                const ComboScorer scorer(X, y, metrics, mi_bins);
                std::printf("n=%zu y=%d bins=%d:", n, target_kind, mi_bins);
                for (const real_t score : scorer.score(combos, [] {})) {
                    std::printf(" %08x", bits(score));
                }
                std::printf("\n");
            }
        }
    }
}

// Digest (64-bit FNV-1a) of the lines the variants print: the scores of
// today's definitions. A change here is a change of results and must be
// deliberate.
constexpr std::uint64_t kScoreDigest = 0x790b8cd72be3bf89ull;
constexpr std::size_t kScoreLines = 144;

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

// Digest of the scores of ordinary data alone: more than two samples, targets
// of the plain, tied, huge and tiny kinds, and combinations of the plain,
// tied, huge, tiny and three-valued features with at most one huge factor
// (two overflow). These kept their bits when the sound results for means,
// deviations and products that single precision gets wrong were added: this
// digest must never move.
constexpr std::uint64_t kOrdinaryScoreDigest = 0xbad5097315efe2c5ull;

bool ordinary_combo(const PackedCombos& combos, std::size_t c) {
    std::size_t huge = 0;
    for (std::size_t k = combos.offsets[c]; k < combos.offsets[c + 1]; ++k) {
        const std::int64_t kind = combos.indices[k];
        if (kind == 2 || kind == 5 || kind == 6) {
            return false;
        }
        huge += kind == 3;
    }
    return huge <= 1;
}

// The scores of ordinary data picked from the printed lines.
std::string ordinary_scores(const std::string& output) {
    const PackedCombos combos = scored_combos();
    std::string picked;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = output.substr(start, end - start);
        std::size_t n = 0;
        int target_kind = 0;
        if (std::sscanf(line.c_str(), "n=%zu y=%d", &n, &target_kind) != 2 || n <= 2 || target_kind == 2 ||
            target_kind == 5) {
            continue;
        }
        const std::size_t scores = line.find(':') + 1;
        for (std::size_t c = 0; c < combos.size(); ++c) {
            if (ordinary_combo(combos, c)) {
                // Each score prints as a space and eight hex digits.
                picked += line.substr(scores + c * kMetrics * 9, kMetrics * 9);
            }
        }
        picked += '\n';
    }
    return picked;
}

// The output of this program run for one variant, or nothing when that run failed.
std::optional<std::string> run_variant(const char* self, const char* variant) {
    const std::string command = std::string("'") + self + "' " + variant;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        std::printf("cannot run %s\n", command.c_str());
        return std::nullopt;
    }
    std::string output;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) != 0;) {
        output.append(chunk, got);
    }
    if (pclose(pipe) != 0) {
        std::printf("the %s variant failed:\n%.2000s\n", variant, output.c_str());
        return std::nullopt;
    }
    return output;
}

int compare_variants(const char* self) {
    std::optional<std::string> reference;
    for (const KernelVariant& variant : kernel_variants) {
        if (!variant.runs_here()) {
            std::printf("the %s variant does not run on this processor: not compared\n", variant.name);
            continue;
        }
        const std::optional<std::string> output = run_variant(self, variant.name);
        if (!output) {
            ++failures;
        } else if (!reference) {
            reference = output;
            const auto lines = static_cast<std::size_t>(std::count(output->begin(), output->end(), '\n'));
            if (lines != kScoreLines || fnv1a(*output) != kScoreDigest) {
                std::printf("the %s scores changed: %zu lines, digest %016llx\n", variant.name, lines,
                            static_cast<unsigned long long>(fnv1a(*output)));
                ++failures;
            }
            if (fnv1a(ordinary_scores(*output)) != kOrdinaryScoreDigest) {
                std::printf("the %s scores of ordinary data changed: digest %016llx\n", variant.name,
                            static_cast<unsigned long long>(fnv1a(ordinary_scores(*output))));
                ++failures;
            }
        } else if (*output != *reference) {
            std::printf("the %s scores differ from the %s ones\n", variant.name, kernel_variants[0].name);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        return compare_variants(argv[0]);
    }
    if (argc != 2 || std::strcmp(select_kernel_variant(argv[1]).name, argv[1]) != 0 ||
        kernel_variant_in_use().name != select_kernel_variant(nullptr).name) {
        return 2;
    }
    // Each part draws from its own sequence, so the printed data sets do not
    // depend on the checks before them.
    Random lanes{1};
    Random sequential{2};
    Random scores{20240611};
    check_lane_sums(lanes);
    check_sequential_sums(sequential);
    print_scores(scores);
    return failures == 0 ? 0 : 1;
}
