import "../../styles/base.css";
import "./overlay.css";
import { mountWindow } from "../../stores/WindowRoot";
import { OverlayPage } from "./OverlayPage";

mountWindow(OverlayPage);
