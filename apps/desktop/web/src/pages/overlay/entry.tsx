import "../../styles/base.css";
import "../../styles/controls.css";
import "./overlay.css";
import { mountWindow } from "../../stores/WindowRoot";
import { OverlayPage } from "./OverlayPage";

mountWindow(OverlayPage, { lines: true });
