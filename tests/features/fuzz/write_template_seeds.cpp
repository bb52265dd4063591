// Writes the seed corpus of the template unpacker's fuzz target: packed
// templates of stores of several shapes.
//   write_template_seeds <folder>
#include <cstdio>
#include <string>

#include "core/alg_api.h"
#include "template_fixtures.h"

namespace {

bool write_file(const std::string& path, const ftest::Bytes& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

bool write_seed(const std::string& folder, const char* name, fpObject* object)
{
    const ftest::Bytes bytes = ftest::pack(object);
    vx_delete_template(&object);
    if (bytes.empty() || !write_file(folder + "/" + name, bytes)) {
        fprintf(stderr, "write_template_seeds: cannot write %s\n", name);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: write_template_seeds <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    ftest::algorithm_setup(1);
    ftest::StoreShape two_components;
    two_components.components = {{0, 1, 2}, {3, 4}};
    two_components.edges = {{1, 0}, {2, 1}, {4, 3}, {2, 0}};
    bool ok = write_seed(folder, "one_view_no_points", ftest::make_object(1, ftest::star(1), 1, 0, 0));
    ok = write_seed(folder, "one_view", ftest::make_object(1, ftest::star(1), 2, 30, 80)) && ok;
    ok = write_seed(folder, "star_of_four", ftest::make_object(4, ftest::star(4), 3, 12, 80)) && ok;
    ok = write_seed(folder, "two_components", ftest::make_object(5, two_components, 4, 8, 40)) && ok;
    return ok ? 0 : 1;
}
