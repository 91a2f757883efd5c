import "../../styles/base.css";
import "../../styles/controls.css";
import "./tray.css";
import { mountWindow } from "../../stores/WindowRoot";
import { TrayPage } from "./TrayPage";

mountWindow(TrayPage);
