// Master fingers: the generation pipeline and the whole-finger image.
#include "master_stages.h"

// Builds a master finger from a seed by running the stages over one shared shape, random stream
// and master, then draws its ridge and contact planes in grey.
const char* finger_pattern_name(finger_pattern pattern)
{
    switch (pattern) {
    case FINGER_ARCH: return "arch";
    case FINGER_TENTED_ARCH: return "tented arch";
    case FINGER_LEFT_LOOP: return "left loop";
    case FINGER_RIGHT_LOOP: return "right loop";
    case FINGER_WHORL: return "whorl";
    }
    return "unknown";
}

void generate_master(uint64_t seed, finger_master* master, master_workspace* work)
{
    // One stream feeds the stages in turn, so an extra draw in one changes what later stages get
    // from the same seed.
    finger_random random;
    random_seed(&random, seed);
    master->seed = seed;

    finger_shape shape;
    shape_finger(&random, &shape);
    draw_contact_region(&shape, master);
    master->pattern = choose_pattern(&random);
    place_singular_points(&shape, &random, master);
    // Reads core_count to pick the arch or pole model, so the singular points come first.
    compute_orientation_field(&shape, &random, master);
    compute_period_map(&shape, &random, master);
    grow_ridges(&random, master, work);
    cut_creases(&shape, &random, master);
    add_skin_texture(master);
}

// Ridges at grey 60, valleys at 215, faded out over the outermost 4 pixels
// of the finger.
void render_master_image(const finger_master* master, uint8_t* image)
{
    constexpr int kFade = static_cast<int>(255 * 4 / kContactRamp);
    for (int i = 0; i < kMasterArea; ++i) {
        int touch = master->contact[i] >= kFade ? 255 : master->contact[i] * 255 / kFade;
        int ink = master->ridges[i] * touch / 255; // 0..255
        // A full ridge at touch 127 has ink 127 and gives 215 - 77 = 138; zero touch is white, not
        // valley grey.
        image[i] = touch == 0 ? 255 : static_cast<uint8_t>(215 - ink * 155 / 255);
    }
}
