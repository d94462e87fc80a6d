// The product logo in its two variants, as built asset URLs.
import darkLogo from "./assets/logo.svg";
import lightLogo from "./assets/logo-light.svg";

export { darkLogo, lightLogo };
