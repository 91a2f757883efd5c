import "../../styles/base.css";
import "./main.css";
import { mountWindow } from "../../stores/WindowRoot";
import { MainPage } from "./MainPage";

mountWindow(MainPage);
